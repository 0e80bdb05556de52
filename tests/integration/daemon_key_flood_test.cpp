// A stop while the daemon checks a lane that a server holding no key floods: the real `run`
// against the fake hub over TLS and a signed lane over HTTPS whose targets list 50,000 keys that
// no one signed. And a halt read of a lane whose halt document is behind a role listing many
// large keys, none of which signed it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lane_daemon.hpp"
#include "support/needs.hpp"

namespace {

using namespace std::chrono_literals;

// The state of the process `pid` and the CPU seconds all its threads have used, as /proc tells
// them while it runs and once it has ended, until it is reaped.
struct CpuUse {
  char state = '?';
  double seconds = 0;
};

CpuUse cpu_use(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(text.substr(name_end + 1));
  CpuUse use;
  fields >> use.state;
  std::string passed;
  for (int field = 4; field < 14; ++field) fields >> passed;
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  use.seconds = static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return use;
}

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
// signs, and the stop reaches the load between its roles and signatures, so the read ends with
// the drain. A load that went on checking would end by itself within the drain's budget here (a
// few seconds), so the exit alone tells nothing: what does is the work done after the stop, which
// is a drain's and no more. It is counted in processor time, which a busy machine stretches far
// less than the clock, against what the daemon spent up to the stop (its start and the flood's
// transfer): checking the flood to its end costs some ten times that, a drain a fraction of it.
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
  const double before = cpu_use(agent->pid()).seconds;
  agent->signal(SIGTERM);
  // Its output to its end, which comes with the process's: the stop's floor brings both within a
  // few seconds of the drain's budget in any case.
  std::vector<std::string> ending;
  until_event(*agent, "", 60s, ending);
  CpuUse ended = cpu_use(agent->pid());
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       ended.state != 'Z' && std::chrono::steady_clock::now() < until;
       ended = cpu_use(agent->pid())) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(agent->wait(30s), 0) << agent->transcript();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_EQ(ended.state, 'Z') << "the process was never seen ended";
  const double after = ended.seconds - before;
  EXPECT_LT(after, before) << "the daemon spent " << after << " s of processor time after the "
                           << "stop, " << before << " s before it";
  EXPECT_NE(std::find(ending.begin(), ending.end(), "drain-complete"), ending.end())
      << agent->transcript();
  EXPECT_EQ(std::find(ending.begin(), ending.end(), "shutdown-abandoned"), ending.end())
      << agent->transcript();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("signalToExitMilliseconds", static_cast<int>(milliseconds));
  std::cout << "from SIGTERM to the end of the process: " << milliseconds << " ms; processor time "
            << before << " s before the stop, " << after << " s after it\n";
}

class DaemonLargeKeys : public kelvo_test::LaneDaemonTest {
 protected:
  void SetUp() override {
    const auto reason = unsupported();
    KELVO_NEED(!reason, reason.value_or(""));
    prepare();
    lane_->send("state large-keys");
  }
};

// The halt document is delegated to a role that lists 100 distinct 16,384-bit RSA keys under
// threshold 1, each with a signature of its size that does not verify. The first cycle's halt
// read is refused for the role's signatures: each key costs one failed verification. Checking
// each modulus before its signature cost about a second a key, and the read ended at its 20 s
// limit instead, "the lane did not answer within 20 s" (the role's check alone is timed in
// bench/tuf_key_checks_bench.cpp).
TEST_F(DaemonLargeKeys, AHaltBehindARoleOfLargeKeysThatDidNotSignIsRefusedForItsSignatures) {
  auto agent = start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, seen)) << agent->transcript();
  auto unread = until_event(*agent, "halt-unread", 60s, seen);
  ASSERT_TRUE(unread) << agent->transcript();
  const std::string error((*unread)["error"].as_string());
  EXPECT_NE(error.find("signature threshold not met: halts"), std::string::npos) << error;
  EXPECT_EQ((*unread)["status"], "failed");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(30s), 0) << agent->transcript();
}

}  // namespace
