// A stop while the daemon checks a lane that a server holding no key floods: the real `run`
// against the fake hub over TLS and a signed lane over HTTPS whose targets list 50,000 keys that
// no one signed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/lane_daemon.hpp"
#include "support/needs.hpp"

namespace {

using namespace std::chrono_literals;

class DaemonKeyFlood : public kelvo_test::LaneDaemonTest {
 protected:
  void SetUp() override {
    const auto reason = unsupported();
    KELVO_NEED(!reason, reason.value_or(""));
    prepare();
    lane_->send("state flood");
  }

  bool lane_served_the_flood() const {
    const auto seen = lane_->requests();
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& path) { return path.ends_with(".targets.json"); });
  }
};

// The first cycle's halt read loads the flooded lane. Nothing of the flood is checked before it
// signs, and the stop reaches the load between its roles and signatures, so the process ends
// soon after its drain.
TEST_F(DaemonKeyFlood, ADaemonCheckingAKeyFloodEndsSoonAfterAStop) {
  auto agent = start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, seen)) << agent->transcript();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!lane_served_the_flood() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(lane_served_the_flood()) << agent->transcript();

  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(12s), 0) << agent->transcript();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 12s);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("signalToExitMilliseconds", static_cast<int>(milliseconds));
  std::cout << "from SIGTERM to the end of the process: " << milliseconds << " ms\n";
}

}  // namespace
