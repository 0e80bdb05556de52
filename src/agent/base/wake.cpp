// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>

namespace kelvo_agent {

namespace asio = boost::asio;

namespace {

constexpr auto kWakeTuple = asio::as_tuple(asio::use_awaitable);
// Thread-safe: a wake may come from any thread, and the waiter need not run on a strand.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct Wake::State {
  std::mutex mutex;
  bool woken = false;
  // The wait under way, if any; a wake completes it.
  std::shared_ptr<WakeChannel> waiting;

  void wake() {
    std::lock_guard lock(mutex);
    woken = true;
    // Completes a receive under way by posting it, never inline: the caller may hold a
    // notifier's lock.
    if (waiting) (void)waiting->try_send(boost::system::error_code{});
  }

  // Takes a kept wake; otherwise, with `channel`, makes it the wait under way.
  bool take(const std::shared_ptr<WakeChannel>& channel) {
    std::lock_guard lock(mutex);
    const bool taken = std::exchange(woken, false);
    waiting = taken ? nullptr : channel;
    return taken;
  }
};

namespace {

// Ends the wait under way however the waiting coroutine leaves.
class WakeWaiting {
 public:
  explicit WakeWaiting(Wake::State& state) : state_(state) {}
  WakeWaiting(const WakeWaiting&) = delete;
  WakeWaiting& operator=(const WakeWaiting&) = delete;
  ~WakeWaiting() {
    std::lock_guard lock(state_.mutex);
    state_.waiting.reset();
  }

 private:
  Wake::State& state_;
};

}  // namespace

Wake::Wake() : state_(std::make_shared<State>()) {}

Wake::~Wake() {
  for (const auto& watched : watched_) watched.notifier->remove_waiter(watched.waiter);
}

void Wake::arm(Watched& watched) {
  watched.waiter = watched.notifier->add_waiter([state = state_] { state->wake(); });
}

void Wake::rearm() {
  // A waiter runs once: one that has run is registered again; one that has not is replaced.
  for (auto& watched : watched_) {
    watched.notifier->remove_waiter(watched.waiter);
    arm(watched);
  }
}

void Wake::watch(Notifier& notifier) {
  watched_.push_back(Watched{&notifier, 0});
  arm(watched_.back());
}

void Wake::wake() { state_->wake(); }

std::function<void()> Wake::waker() const {
  return [state = state_] { state->wake(); };
}

asio::awaitable<bool> Wake::wait_until(Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<WakeChannel>(executor, 1);
  bool woken = state_->take(channel);
  if (!woken) {
    const WakeWaiting waiting(*state_);
    if (until == Clock::time_point::max()) {
      auto [ignored] = co_await channel->async_receive(kWakeTuple);
      (void)ignored;
    } else {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(executor, until);
      // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
      auto race = channel->async_receive(kWakeTuple) || limit.async_wait(kWakeTuple);
      (void)co_await std::move(race);
    }
    // A wake that came as the limit passed is taken all the same.
    woken = state_->take(nullptr);
  }
  rearm();
  if (!woken) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return woken;
}

asio::awaitable<bool> Wake::wait_for(Clock::duration length) {
  const auto now = Clock::now();
  const auto until =
      length >= Clock::time_point::max() - now ? Clock::time_point::max() : now + length;
  co_return co_await wait_until(until);
}

asio::awaitable<void> Wake::wait() { (void)co_await wait_until(Clock::time_point::max()); }

}  // namespace kelvo_agent
