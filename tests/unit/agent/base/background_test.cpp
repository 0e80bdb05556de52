// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/background.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <stdexcept>
#include <string>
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

}  // namespace
}  // namespace kelvo_agent
