// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/background.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_agent {
namespace {

Task<void> ends_well() { co_return; }
Task<void> throws(std::string what) {
  throw std::runtime_error(what);
  co_return;
}
Task<void> throws_a_number() {
  throw 7;
  co_return;
}

struct Told {
  std::string event;
  boost::json::object fields;
};

// Each failure is told once, by the task's name, where the task's context reports; a task that
// ends well is not told; the end hears the failure's text, or none.
TEST(BackgroundTask, AFailureIsToldByNameAndItsEndHearsIt) {
  boost::asio::io_context io;
  std::vector<Told> told;
  report_background_failures(io.get_executor(),
                             [&told](std::string_view event, const boost::json::object& fields) {
                               told.push_back({std::string(event), fields});
                             });
  std::vector<std::optional<std::string>> heard(3, std::string("not heard"));
  spawn_background(io.get_executor(), "quiet-task", ends_well(),
                   [&heard](const std::optional<std::string>& failure) { heard[0] = failure; });
  spawn_background(io.get_executor(), "failing-task", throws("the invariant broke"),
                   [&heard](const std::optional<std::string>& failure) { heard[1] = failure; });
  spawn_background(io.get_executor(), "odd-task", throws_a_number(),
                   [&heard](const std::optional<std::string>& failure) { heard[2] = failure; });
  io.run();

  EXPECT_EQ(heard[0], std::nullopt);
  EXPECT_EQ(heard[1], "the invariant broke");
  EXPECT_EQ(heard[2], "an exception that carries no message");
  ASSERT_EQ(told.size(), 2U);
  for (const auto& one : told) EXPECT_EQ(one.event, "background-task-failed");
  EXPECT_EQ(told[0].fields,
            (boost::json::object{{"task", "failing-task"}, {"error", "the invariant broke"}}));
  EXPECT_EQ(told[1].fields,
            (boost::json::object{{"task", "odd-task"},
                                 {"error", "an exception that carries no message"}}));
}

// The reports belong to one context: a second context's failure is not told there, it goes to
// standard error; and reports taken back leave a context's failures on standard error too.
TEST(BackgroundTask, EachContextHasItsOwnReports) {
  boost::asio::io_context reporting;
  boost::asio::io_context silent;
  std::vector<std::string> told;
  report_background_failures(reporting.get_executor(),
                             [&told](std::string_view, const boost::json::object& fields) {
                               told.emplace_back(fields.at("task").as_string());
                             });
  testing::internal::CaptureStderr();
  spawn_background(silent.get_executor(), "elsewhere", throws("lost?"));
  silent.run();
  spawn_background(reporting.get_executor(), "here", throws("told"));
  reporting.run();
  report_background_failures(reporting.get_executor(), {});
  spawn_background(reporting.get_executor(), "after", throws("late"));
  reporting.restart();
  reporting.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, std::vector<std::string>{"here"});
  EXPECT_EQ(err, "background task elsewhere failed: lost?\nbackground task after failed: late\n");
}

// A failure of a task the run needs: the first one is kept, the stop flag is set and waiters are
// woken, and no signal instant is made up for it.
TEST(StopObjects, AFailedTaskStopsTheRunAndKeepsTheFirstFailure) {
  const StopObjects stop;
  int woken = 0;
  const auto waiter = stop.stop->notifier.add_waiter([&woken] { ++woken; });
  stop.fail(FailedTask{"app-operation-reconciler", "first"});
  stop.fail(FailedTask{"account-identity-refresher", "second"});
  stop.stop->notifier.remove_waiter(waiter);
  EXPECT_TRUE(stop.stopping());
  EXPECT_GE(woken, 1);
  const auto failed = stop.failed_task->get();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->name, "app-operation-reconciler");
  EXPECT_EQ(failed->error, "first");
  EXPECT_FALSE(stop.signal_instant->get());
}

Task<int> answers(int value) { co_return value; }
Task<int> fails(std::string what) {
  throw std::runtime_error(what);
  co_return 0;
}
Task<int> fails_quietly() {
  throw 7;
  co_return 0;
}
// Waits far longer than any test, unless cancelled.
Task<int> waits_long() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return 1;
}

// Waits to be cancelled, takes the cancellation as an answer and then fails on its own, as a
// worker does whose last read throws after its round was called off.
Task<int> fails_after_its_cancellation() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  throw std::runtime_error("the licence file could not be read");
}

// Each collected task ends with its value or the text of what it threw; none reads as a value it
// never had, and none is told as a background failure: its owner hears it.
TEST(SpawnedTask, EndsWithItsValueOrTheTextOfWhatItThrew) {
  boost::asio::io_context io;
  std::vector<std::string> told;
  report_background_failures(
      io.get_executor(),
      [&told](std::string_view event, const boost::json::object&) { told.emplace_back(event); });
  struct Case {
    const char* name;
    Task<int> (*make)();
    std::optional<int> value;
    std::string failure;
  };
  const Case cases[] = {
      {"a value", [] { return answers(42); }, 42, ""},
      {"a thrown error", [] { return fails("the hub record was cut short"); }, std::nullopt,
       "the hub record was cut short"},
      {"a thrown non-error", [] { return fails_quietly(); }, std::nullopt,
       "an exception that carries no message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = Spawned<int>::start(io.get_executor(), c.make());
    EXPECT_TRUE(task.running());
    EXPECT_FALSE(task.take());  // nothing to collect while it runs; the handle stays
    io.restart();
    io.run();
    EXPECT_FALSE(task.running());
    auto end = task.take();
    ASSERT_TRUE(end);
    EXPECT_TRUE(task.empty());
    if (c.value) {
      ASSERT_TRUE(*end);
      EXPECT_EQ(**end, *c.value);
    } else {
      ASSERT_FALSE(*end);
      EXPECT_EQ(end->error().text, c.failure);
      EXPECT_FALSE(end->error().cancelled);
      EXPECT_TRUE(end->error().exception);
    }
  }
  EXPECT_TRUE(told.empty());
}

// An owner that awaits the end is woken by it, on its own strand, also when it began to wait
// before the task ended; a wait the owner gives up leaves the task running.
TEST(SpawnedTask, AnAwaitedEndWakesItsOwnerAndAGivenUpWaitLeavesTheTaskRunning) {
  boost::asio::io_context io;
  const auto strand = boost::asio::make_strand(io);
  auto slow = Spawned<int>::start(strand, waits_long());
  auto quick = Spawned<int>::start(strand, answers(5));
  std::optional<bool> slow_ran_after_wait;
  std::optional<int> quick_value;
  auto owner = [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await quick.ended();
    quick_value = **quick.take();
    // A wait raced with a short sleep: the sleep wins and the task goes on.
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(20));
    auto race = slow.ended() || soon.async_wait(boost::asio::use_awaitable);
    co_await std::move(race);
    slow_ran_after_wait = slow.running();
    slow.cancel();
    co_await slow.ended();
  };
  boost::asio::co_spawn(strand, owner(),
                        [](const std::exception_ptr& error) { EXPECT_FALSE(error); });
  io.run();
  EXPECT_EQ(quick_value, 5);
  EXPECT_EQ(slow_ran_after_wait, true);
  auto end = slow.take();
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_TRUE(end->error().cancelled);
}

// Cancellation is told apart from failure: a task cancelled by its owner, and one its runtime
// dropped before it could end, both end cancelled; a task that ends before the cancellation
// keeps its value.
TEST(SpawnedTask, CancellationAndADroppedRuntimeAreToldApartFromFailure) {
  Spawned<int> dropped;
  {
    boost::asio::io_context io;
    dropped = Spawned<int>::start(io.get_executor(), answers(1));
  }
  auto orphan = dropped.take();
  ASSERT_TRUE(orphan);
  ASSERT_FALSE(*orphan);
  EXPECT_TRUE(orphan->error().cancelled);
  EXPECT_EQ(orphan->error().text, "the task was dropped before it ended");

  boost::asio::io_context io;
  const auto strand = boost::asio::make_strand(io);
  auto cancelled = Spawned<int>::start(strand, waits_long());
  auto finished = Spawned<int>::start(strand, answers(3));
  io.run_for(std::chrono::milliseconds(10));
  boost::asio::post(strand, [&] {
    cancelled.cancel();
    finished.cancel();
  });
  io.restart();
  io.run();
  auto cut = cancelled.take();
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_TRUE(cut->error().cancelled);
  auto kept = finished.take();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ(**kept, 3);
}

// A cancellation asked for does not make whatever the task ends with a cancellation: a failure
// of its own after the request is a failure, with its text.
TEST(SpawnedTask, AFailureAfterACancellationRequestIsAFailure) {
  boost::asio::io_context io;
  const auto strand = boost::asio::make_strand(io);
  auto failing = Spawned<int>::start(strand, fails_after_its_cancellation());
  auto cut = Spawned<int>::start(strand, waits_long());
  io.run_for(std::chrono::milliseconds(10));
  boost::asio::post(strand, [&] {
    failing.cancel();
    cut.cancel();
  });
  io.restart();
  io.run();
  auto failed = failing.take();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_FALSE(failed->error().cancelled);
  EXPECT_EQ(failed->error().text, "the licence file could not be read");
  auto cancelled = cut.take();
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().cancelled);
}

// A thread that serves nothing else may block for the end; the exception comes back whole.
TEST(SpawnedTask, AThreadThatMayBlockWaitsForTheEnd) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto task = Spawned<int>::start(io.get_executor(), fails("no room left"));
  auto end = task.wait_here();
  guard.reset();
  runner.join();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "no room left");
  EXPECT_THROW(end.error().rethrow(), std::runtime_error);
}

// A task awaited on another executor hands back its value or rethrows what it threw, and the
// caller's cancellation reaches it.
TEST(AwaitedOn, HandsBackTheValueRethrowsAndPassesCancellationOn) {
  boost::asio::io_context io;
  const auto other = boost::asio::make_strand(io);
  std::optional<int> value;
  std::string thrown;
  bool raced = false;
  auto caller = [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Made before they are awaited: g++ 12 mishandles temporaries inside `co_await`.
    auto answering = awaited_on(other, answers(9));
    value = co_await std::move(answering);
    auto failing = awaited_on(other, fails("the strand's task broke"));
    try {
      co_await std::move(failing);
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(10));
    // The long task is cancelled by the race and ends, so the race ends too.
    auto waiting = awaited_on(other, waits_long());
    auto race = std::move(waiting) || soon.async_wait(boost::asio::use_awaitable);
    auto outcome = co_await std::move(race);
    raced = outcome.index() == 1;
  };
  boost::asio::co_spawn(io, caller(), [](const std::exception_ptr& error) { EXPECT_FALSE(error); });
  io.run();
  EXPECT_EQ(value, 9);
  EXPECT_EQ(thrown, "the strand's task broke");
  EXPECT_TRUE(raced);
}

}  // namespace
}  // namespace kelvo_agent
