// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/client_presence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <utility>

#include "agent/base/wake.hpp"

namespace kelvo_agent {

namespace asio = boost::asio;

void ClientPresence::leave() {
  if (!gone_.exchange(true)) changed_.notify_all();
}

namespace {

// Completes once `reached` holds; each notification reads it again. Never, with no notifier.
asio::awaitable<void> until_notified(Notifier* notifier, std::function<bool()> reached) {
  Wake wake;
  if (notifier != nullptr) wake.watch(*notifier);
  // Watched before the first look, so a change in between is kept.
  while (notifier == nullptr || !reached()) co_await wake.wait();
}

}  // namespace

asio::awaitable<void> client_left(std::shared_ptr<const ClientPresence> client) {
  co_await until_notified(&client->changed(), [client] { return client->gone(); });
}

asio::awaitable<bool> while_present(asio::awaitable<void> step,
                                    std::shared_ptr<const ClientPresence> client) {
  if (!client) {
    co_await std::move(step);
    co_return true;
  }
  if (client->gone()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto race = std::move(step) || client_left(std::move(client));
  auto outcome = co_await std::move(race);
  co_return outcome.index() == 0;
}

}  // namespace kelvo_agent

namespace kelvo_agent {

asio::awaitable<std::optional<WaitCut>> unless_cut(asio::awaitable<void> step,
                                                   std::shared_ptr<const ClientPresence> client,
                                                   std::shared_ptr<const DrainCauseWatch> drain) {
  if (client && client->gone()) co_return WaitCut::ClientLeft;
  if (drain && drain->current()) co_return WaitCut::Draining;
  if (!client && !drain) {
    co_await std::move(step);
    co_return std::nullopt;
  }
  using namespace asio::experimental::awaitable_operators;
  auto left = until_notified(client ? &client->changed() : nullptr,
                             [client] { return client && client->gone(); });
  auto drained = until_notified(drain ? &drain->changed() : nullptr,
                                [drain] { return drain && drain->current().has_value(); });
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto race = std::move(step) || std::move(left) || std::move(drained);
  auto outcome = co_await std::move(race);
  switch (outcome.index()) {
    case 0:
      co_return std::nullopt;
    case 1:
      co_return WaitCut::ClientLeft;
    default:
      co_return WaitCut::Draining;
  }
}

}  // namespace kelvo_agent
