#include "support/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/io_thread.hpp"

namespace {

namespace asio = boost::asio;
namespace pool_run = kelvo_support::blocking_pool;

// Polls `holds` with short naps until it is true or two seconds pass.
template <class Predicate>
bool blocking_pool_poll(Predicate holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The caller is cancelled while its work still runs on the pool; the work is let go only once
// the pool has handled every cancellation sent its way. Exit codes: 0 when the work finished and
// the caller saw its result, 2 when something else happened, 3 when a wait timed out.
[[noreturn]] void cancel_caller_while_pool_works() {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<int> seen = 0;
  asio::cancellation_signal stop;
  std::promise<void> caller_ended;
  auto caller = [&]() -> asio::awaitable<void> {
    auto running = pool_run::run(pool.get_executor(), [&] {
      started = true;
      if (!blocking_pool_poll([&] { return release.load(); })) std::_Exit(3);
      finished = true;
      return 42;
    });
    seen = co_await std::move(running);
  };
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) {
                   caller_ended.set_value();
                 }));
  std::thread io_thread([&] { io.run(); });
  if (!blocking_pool_poll([&] { return started.load(); })) std::_Exit(3);
  std::promise<void> emitted;
  asio::post(io, [&] {
    stop.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  // One pool thread is busy with the work, so this runs after anything the emit queued there.
  std::promise<void> drained;
  asio::post(pool, [&] { drained.set_value(); });
  drained.get_future().wait();
  release = true;
  if (caller_ended.get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    std::_Exit(3);
  io_thread.join();
  pool.join();
  std::_Exit(finished && seen == 42 ? 0 : 2);
}

TEST(BlockingPool, CancelledCallerLetsStartedWorkFinishWithoutAborting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancel_caller_while_pool_works(), ::testing::ExitedWithCode(0), "");
}

TEST(BlockingPool, ValuesVoidAndExceptionsReachTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::string value;
  bool void_ran = false;
  std::string failure;
  auto caller = [&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    auto text = pool_run::run(pool.get_executor(), [&] {
      return std::this_thread::get_id() == io_thread ? std::string("io") : std::string("pool");
    });
    value = co_await std::move(text);
    auto plain = pool_run::run(pool.get_executor(), [&] { void_ran = true; });
    co_await std::move(plain);
    try {
      auto throwing = pool_run::run(pool.get_executor(),
                                    []() -> int { throw std::runtime_error("disk gone"); });
      (void)co_await std::move(throwing);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    EXPECT_EQ(std::this_thread::get_id(), io_thread) << "the caller resumes on its own executor";
  };
  asio::co_spawn(io, caller(), [](std::exception_ptr error) { EXPECT_FALSE(error); });
  io.run();
  pool.join();
  EXPECT_EQ(value, "pool");
  EXPECT_TRUE(void_ran);
  EXPECT_EQ(failure, "disk gone");
}

// The owner's end tells the work in flight to give up and waits for it: when it is gone, no
// thread of the pool still runs.
TEST(JoinedPool, ItsEndAbandonsTheWorkAndWaitsForIt) {
  std::atomic<bool> started{false}, saw_abandon{false}, ended{false};
  {
    pool_run::JoinedPool pool(1);
    pool.post([&, &abandon = pool.abandon()] {
      started = true;
      // A peer that never answers: only the abandon flag ends the wait.
      while (!abandon.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_abandon = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = true;
    });
    ASSERT_TRUE(blocking_pool_poll([&] { return started.load(); }));
    EXPECT_FALSE(pool.abandon().load());
  }
  EXPECT_TRUE(saw_abandon.load());
  EXPECT_TRUE(ended.load());
}

// The work that ends the pools runs on a thread of its own, neither the caller's nor a pool's,
// and the caller resumes on its own executor after it, with its exception.
TEST(BlockingPool, WorkOnItsOwnThreadResumesTheCallerAfterIt) {
  asio::io_context io;
  std::thread::id worker;
  std::string failure;
  bool resumed_home = false;
  auto caller = [&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    auto ending = pool_run::run_on_own_thread([&] { worker = std::this_thread::get_id(); });
    co_await std::move(ending);
    EXPECT_NE(worker, io_thread);
    try {
      auto throwing = pool_run::run_on_own_thread([] { throw std::runtime_error("join refused"); });
      co_await std::move(throwing);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    resumed_home = std::this_thread::get_id() == io_thread;
  };
  asio::co_spawn(io, caller(), [](std::exception_ptr error) { EXPECT_FALSE(error); });
  io.run();
  EXPECT_NE(worker, std::thread::id());
  EXPECT_EQ(failure, "join refused");
  EXPECT_TRUE(resumed_home);
}

// Threads of their own are bounded: with one thread and one place to wait, a second job waits
// for the first and runs after it on its thread, a third is refused at once with a sentence that
// names the kind of work, and once both have ended their places are free again.
TEST(OwnThreads, AJobBeyondTheThreadsAndTheWaitIsRefusedAndPlacesComeBack) {
  asio::io_context io;
  pool_run::OwnThreads threads("shard reads", 1, 1);
  std::atomic<bool> release{false};
  std::thread::id first, second;
  std::string refused;
  int ended = 0;
  auto job = [&](std::thread::id& ran_on, bool hold) -> asio::awaitable<void> {
    auto running = pool_run::run_on_own_thread(threads, [&ran_on, &release, hold] {
      ran_on = std::this_thread::get_id();
      if (hold && !blocking_pool_poll([&] { return release.load(); })) std::_Exit(3);
    });
    co_await std::move(running);
    ++ended;
  };
  auto beyond = [&]() -> asio::awaitable<void> {
    std::thread::id never;
    try {
      co_await job(never, false);
    } catch (const pool_run::OwnThreadsFull& error) {
      refused = error.what();
    }
    release = true;
  };
  const auto done = [](std::exception_ptr error) { EXPECT_FALSE(error); };
  asio::co_spawn(io, job(first, true), done);
  asio::co_spawn(io, job(second, false), done);
  asio::co_spawn(io, beyond(), done);
  io.run();
  EXPECT_EQ(refused, "no thread is free for shard reads: 1 at once and 1 waiting, all taken");
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::thread::id());

  std::thread::id again;
  asio::co_spawn(io, job(again, false), done);
  io.restart();
  io.run();
  EXPECT_EQ(ended, 3);
  EXPECT_NE(again, std::thread::id());
}

int g_violations = 0;
void count_violation(std::string_view) { ++g_violations; }

// A pool stopped and joined elsewhere has nothing left to wait for, so a share of it may be let go
// on an io thread; one still running would be joined there, which the check stops.
TEST(BoundedPool, OnceStoppedItsEndWaitsForNothingOnAnIoThread) {
  kelvo_support::io_thread::set_violation_handler(&count_violation);
  g_violations = 0;
  {
    auto stopped = std::make_unique<pool_run::BoundedPool>(1, 1);
    auto running = std::make_unique<pool_run::BoundedPool>(1, 1);
    stopped->stop();
    const kelvo_support::io_thread::Marked io_thread;
    stopped.reset();
    EXPECT_EQ(g_violations, 0);
    running.reset();
    EXPECT_EQ(g_violations, kelvo_support::io_thread::checking() ? 1 : 0);
  }
  kelvo_support::io_thread::set_violation_handler(nullptr);
}

}  // namespace
