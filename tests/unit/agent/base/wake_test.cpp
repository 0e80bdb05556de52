#include "agent/base/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/notifier.hpp"

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An io_context run by `threads` threads until the bed goes: no strand unless a test makes one.
struct WakeBed {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> runners;

  explicit WakeBed(int threads) {
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~WakeBed() {
    work.reset();
    io.stop();
    for (auto& runner : runners) runner.join();
  }

  // Runs `body` on `executor` and waits for it, at most 20 s.
  bool run(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> body) {
    std::atomic<bool> done = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        asio::detached);
    const auto until = Clock::now() + 20s;
    while (!done && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return done;
  }
};

// Moves the calling coroutine to `pool`, runs `meanwhile` there, and comes back, as a route's
// file work does between registering for a wake and waiting for it.
asio::awaitable<void> hop_through(asio::thread_pool& pool, const std::function<void()>& meanwhile) {
  const auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool.get_executor(), asio::use_awaitable);
  meanwhile();
  co_await asio::post(home, asio::use_awaitable);
}

// A wake given after the watch began and before the wait is kept: the wait ends at once, not at
// its limit, whether the waiter runs on a strand or not and whether it left for another executor
// in between.
TEST(Wake, AWakeBetweenRegistrationAndTheWaitIsKept) {
  struct Case {
    std::string name;
    bool strand;
    // How the notification comes while the waiter is away on the pool.
    std::function<void(Notifier&)> notify;
  };
  const Case cases[] = {
      {"notify_all, on a strand", true, [](Notifier& n) { n.notify_all(); }},
      {"notify_all, without a strand", false, [](Notifier& n) { n.notify_all(); }},
      {"notify_one, without a strand", false, [](Notifier& n) { n.notify_one(); }},
      {"notify_all from a thread of its own", false,
       [](Notifier& n) { std::thread([&n] { n.notify_all(); }).join(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeBed bed(4);
    asio::thread_pool pool(1);
    Notifier notifier;
    bool woken = false;
    Clock::duration took{};
    const asio::any_io_executor executor = c.strand
                                               ? asio::any_io_executor(asio::make_strand(bed.io))
                                               : asio::any_io_executor(bed.io.get_executor());
    ASSERT_TRUE(bed.run(executor, [&]() -> asio::awaitable<void> {
      Wake wake;
      wake.watch(notifier);
      co_await hop_through(pool, [&] { c.notify(notifier); });
      const auto began = Clock::now();
      woken = co_await wake.wait_for(10s);
      took = Clock::now() - began;
    }));
    EXPECT_TRUE(woken);
    EXPECT_LT(took, 2s) << "the wait ran to its limit: the wake was lost";
  }
}

// Without a wake the wait ends at its limit; once woken, the wake is taken and the notifier is
// watched again, so the next notification ends the next wait.
TEST(Wake, AWaitEndsAtItsLimitAndEachWakeIsTakenOnce) {
  WakeBed bed(2);
  Notifier notifier;
  std::vector<bool> seen;
  ASSERT_TRUE(bed.run(bed.io.get_executor(), [&]() -> asio::awaitable<void> {
    Wake wake;
    wake.watch(notifier);
    seen.push_back(co_await wake.wait_for(50ms));
    notifier.notify_all();
    seen.push_back(co_await wake.wait_for(10s));
    seen.push_back(co_await wake.wait_for(50ms));
    notifier.notify_all();
    notifier.notify_all();
    seen.push_back(co_await wake.wait_for(10s));
    seen.push_back(co_await wake.wait_for(50ms));
  }));
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false}));
}

// Wakes racing the waiter from another thread, with no strand: none is lost in many rounds.
TEST(Wake, NoWakeIsLostToARaceWithoutAStrand) {
  WakeBed bed(4);
  Notifier notifier;
  constexpr int kRounds = 300;
  std::atomic<int> armed = 0;
  std::atomic<bool> stop = false;
  std::thread notifying([&] {
    int notified = 0;
    while (!stop && notified < kRounds) {
      if (armed.load() > notified) {
        // At a different point of the waiter's round each time.
        std::this_thread::sleep_for(std::chrono::microseconds(notified % 7 * 50));
        notifier.notify_all();
        ++notified;
      }
      std::this_thread::yield();
    }
  });
  int woken = 0;
  Clock::duration slowest{};
  const bool ran = bed.run(bed.io.get_executor(), [&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      Wake wake;
      wake.watch(notifier);
      armed = round + 1;
      const auto began = Clock::now();
      if (co_await wake.wait_for(5s)) ++woken;
      slowest = std::max(slowest, Clock::now() - began);
    }
  });
  stop = true;
  notifying.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(woken, kRounds);
  EXPECT_LT(slowest, 4s);
}

// A wait that loses a race ends with it at once, and leaves its notifier behind: a later
// notification reaches nothing that has gone.
TEST(Wake, AWaitThatLosesARaceEndsWithIt) {
  using namespace asio::experimental::awaitable_operators;
  WakeBed bed(2);
  Notifier notifier;
  std::optional<std::size_t> first;
  ASSERT_TRUE(bed.run(bed.io.get_executor(), [&]() -> asio::awaitable<void> {
    auto waiting = [&]() -> asio::awaitable<void> {
      Wake wake;
      wake.watch(notifier);
      for (;;) co_await wake.wait();
    };
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto race = waiting() || soon.async_wait(asio::use_awaitable);
    first = (co_await std::move(race)).index();
  }));
  EXPECT_EQ(first, 1U);
  notifier.notify_all();
  notifier.notify_one();
  EXPECT_TRUE(notifier.take_permit()) << "no waiter was left to take the notification";
}

// A waker handed to a callback outlives the wake: called after the wake has gone it does
// nothing, not even to a wake made since in the same place.
TEST(Wake, AWakerCalledAfterTheWakeHasGoneDoesNothing) {
  WakeBed bed(1);
  std::optional<Wake> place;
  place.emplace();
  const std::function<void()> waker = place->waker();
  place.reset();
  place.emplace();
  bool woken = true;
  ASSERT_TRUE(bed.run(bed.io.get_executor(), [&]() -> asio::awaitable<void> {
    waker();
    woken = co_await place->wait_for(50ms);
  }));
  EXPECT_FALSE(woken) << "the gone wake's waker woke the wake made in its place";
}

}  // namespace
}  // namespace kelvo_agent
