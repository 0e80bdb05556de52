// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_context.hpp"

#include <utility>

#include "agent/base/client_presence.hpp"
#include "agent/base/drain_cause.hpp"

namespace kelvo_agent::consume {

boost::asio::awaitable<std::optional<CoreRefusal>> read_unless_drained(
    const ConsumeContext& context, boost::asio::awaitable<void> read) {
  auto race = kelvo_agent::unless_cut(std::move(read), nullptr, context.drain);
  const auto cut = co_await std::move(race);
  if (!cut) co_return std::nullopt;
  co_return nothing_started_draining(
      context.drain->current().value_or(kelvo_agent::DrainCause::Stopping));
}

CoreRefusal nothing_started_draining(kelvo_agent::DrainCause cause) {
  return CoreRefusal::with_cause(
      "daemon_draining", "the daemon is " + std::string(kelvo_agent::drain_cause_text(cause)) +
                             "; nothing was started \u2014 ask again once the daemon is back");
}

}  // namespace kelvo_agent::consume
