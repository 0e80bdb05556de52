#include "support/blocking_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo_support::blocking_pool {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pool_side(std::function<void()> work) {
  work();
  co_return;
}

}  // namespace

asio::awaitable<void> run_void(asio::any_io_executor executor, std::function<void()> work) {
  // An empty slot: the pool coroutine gets no cancellation state, so the caller's stop cannot
  // trip its final hop back.
  auto spawned =
      asio::co_spawn(executor, pool_side(std::move(work)),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await std::move(spawned);
}

}  // namespace kelvo_support::blocking_pool
