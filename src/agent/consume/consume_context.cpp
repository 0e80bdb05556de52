// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_context.hpp"

#include <utility>

#include "agent/base/client_presence.hpp"
#include "agent/base/drain_cause.hpp"

namespace kelvo_agent::consume {

bool drain_begun(const std::shared_ptr<const kelvo_agent::DrainCauseWatch>& drain) {
  return drain && drain->current().has_value();
}

boost::asio::awaitable<std::optional<CoreRefusal>> read_unless_drained(
    const ConsumeContext& context, boost::asio::awaitable<void> read, DrainedRead told) {
  auto race = kelvo_agent::unless_cut(std::move(read), nullptr, context.drain);
  const auto cut = co_await std::move(race);
  if (!cut) co_return std::nullopt;
  const auto cause = context.drain->current().value_or(kelvo_agent::DrainCause::Stopping);
  co_return told == DrainedRead::LookAgain ? look_again_draining(cause)
                                           : nothing_started_draining(cause);
}

boost::asio::awaitable<std::optional<kelvo_agent::DrainCause>> post_unless_drained(
    std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain, boost::asio::awaitable<void> post) {
  const auto watch = drain;
  auto race = kelvo_agent::unless_cut(std::move(post), nullptr, std::move(drain));
  const auto cut = co_await std::move(race);
  if (!cut) co_return std::nullopt;
  co_return watch->current().value_or(kelvo_agent::DrainCause::Stopping);
}

CoreRefusal run_may_have_started_draining(kelvo_agent::DrainCause cause) {
  return CoreRefusal::with_cause(
      "daemon_draining", "the daemon is " + std::string(kelvo_agent::drain_cause_text(cause)) +
                             "; the run may have started, and this door cannot look it up "
                             "\u2014 a new ask once the daemon is back may run it again");
}

CoreRefusal look_again_draining(kelvo_agent::DrainCause cause) {
  return CoreRefusal::with_cause(
      "daemon_draining", "the daemon is " + std::string(kelvo_agent::drain_cause_text(cause)) +
                             "; look again once the daemon is back");
}

CoreRefusal nothing_started_draining(kelvo_agent::DrainCause cause) {
  return CoreRefusal::with_cause(
      "daemon_draining", "the daemon is " + std::string(kelvo_agent::drain_cause_text(cause)) +
                             "; nothing was started \u2014 ask again once the daemon is back");
}

}  // namespace kelvo_agent::consume
