// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/client_presence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kelvo_agent {

namespace asio = boost::asio;

void ClientPresence::leave() {
  if (!gone_.exchange(true)) changed_.notify_all();
}

asio::awaitable<void> client_left(std::shared_ptr<const ClientPresence> client) {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // The wake is posted, so that it never overtakes the wait it ends.
  const auto waiter = client->changed().add_waiter([timer, executor] {
    asio::post(executor, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  if (!client->gone()) {
    auto [ignored] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  client->changed().remove_waiter(waiter);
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
