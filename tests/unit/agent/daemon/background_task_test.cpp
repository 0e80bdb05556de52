#include "agent/daemon/background_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace kelvo_agent::daemon {
namespace {

Task<int> answer(int value) { co_return value; }
Task<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(BackgroundTask, CollectsAValueOnceAndReadsFailuresAsNotFinished) {
  boost::asio::io_context io;
  auto done = BackgroundTask<int>::spawn(io.get_executor(), answer(7));
  auto failed = BackgroundTask<int>::spawn(io.get_executor(), throws());
  EXPECT_TRUE(done.running());
  EXPECT_FALSE(done.take().has_value());  // still running: nothing to collect, handle kept
  io.run();
  auto value = done.take();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 7);
  EXPECT_TRUE(done.empty());
  EXPECT_FALSE(done.take().has_value());
  auto error = failed.take();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error(), kTaskDidNotFinish);
}

TEST(BackgroundTask, AJobTornDownWithItsExecutorReadsAsNotFinished) {
  BackgroundTask<int> orphan;
  {
    boost::asio::io_context io;
    orphan = BackgroundTask<int>::spawn(io.get_executor(), answer(1));
  }
  auto result = orphan.take();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(), kTaskDidNotFinish);
}

}  // namespace
}  // namespace kelvo_agent::daemon
