#include "agent/cli/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace kelvo_agent {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, LetsShortWorkFinishBeforeTheGraceEnds) {
  Runtime runtime(2);
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(runtime.context(), [done] {
    std::this_thread::sleep_for(50ms);
    *done = true;
  });
  EXPECT_TRUE(runtime.shutdown(2s));
  EXPECT_TRUE(*done);
}

TEST(Runtime, AbandonsWorkStillOutstandingAfterTheGrace) {
  // Outstanding work may belong to a thread outside the runtime that will still post to it, so
  // the context is abandoned rather than destroyed. In a child, as the next test.
  EXPECT_EXIT(
      {
        Runtime runtime(2);
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto timer = std::make_shared<boost::asio::steady_timer>(runtime.context(), 1h);
        timer->async_wait([fired, timer](const boost::system::error_code&) { *fired = true; });
        const bool destroyed = runtime.shutdown(100ms);
        std::_Exit(!destroyed && !*fired ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Runtime, AbandonsAHandlerThatNeverReturns) {
  // Run in a child so the abandoned thread cannot outlive the test binary's statics.
  EXPECT_EXIT(
      {
        Runtime runtime(1);
        boost::asio::post(runtime.context(), [] { std::this_thread::sleep_for(1h); });
        std::this_thread::sleep_for(20ms);
        std::_Exit(runtime.shutdown(100ms) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo_agent
