// The signed halt in the real `run`: the lane over HTTPS with the test CA bound over the system
// bundle in a mount namespace, the fake hub over TLS, and the daemon started again as its
// supervisor would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/control/control_client.hpp"
#include "support/lane_daemon.hpp"
#include "support/needs.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::slurp;

constexpr std::string_view kHaltedError =
    "Error: halted by Lumaveste's signed stop: starting again halted\n";

class DaemonHalt : public kelvo_test::LaneDaemonTest {
 protected:
  void SetUp() override {
    const auto reason = unsupported();
    KELVO_NEED(!reason, reason.value_or(""));
    prepare();
    every_line_an_event_ = true;
  }

  fs::path stderr_path() const { return root_.path() / "stderr.txt"; }
};

TEST_F(DaemonHalt, HaltReadInTheFirstCycleEndsTheRunAndTheNextStartIsHalted) {
  auto agent = start({}, stderr_path());
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, seen)) << agent->transcript();
  auto halted = until_event(*agent, "halted", 25s, seen);
  ASSERT_TRUE(halted) << agent->transcript();
  EXPECT_EQ((*halted)["kept"], true);
  EXPECT_EQ((*halted)["halted"], true);
  EXPECT_EQ((*halted)["sequence"], 3);
  EXPECT_EQ((*halted)["reason"], "a fault in the scheduler");
  // The drain runs before the run ends.
  const std::vector<std::string> after_start{"draining", "farewell-skipped",
                                             "control-socket-unbound", "drain-complete", "halted"};
  EXPECT_EQ(std::vector<std::string>(seen.end() - 5, seen.end()), after_start);
  EXPECT_EQ(agent->wait(10s), 75);
  EXPECT_EQ(slurp(stderr_path()), kHaltedError);
  EXPECT_NE(slurp(state_dir() / "halt-state.json").find("\"halted\": true"), std::string::npos);

  // Started again, it holds without entering the cycle, and a stop ends it cleanly.
  hub_.reset();
  auto again = start({}, stderr_path());
  seen.clear();
  auto started_halted = until_event(*again, "started-halted", 20s, seen);
  ASSERT_TRUE(started_halted) << again->transcript();
  EXPECT_EQ((*started_halted)["sequence"], 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"launch", "control-socket-bound", "started-halted"}));
  // Its control socket still answers, with the halt it obeys.
  const auto status = kelvo_agent::control_client::request(
      run_dir() / "control.sock",
      json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s, 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->at("halt").at("halted"), true) << json::serialize(*status);
  again->signal(SIGTERM);
  auto shutdown = until_event(*again, "shutdown", 5s, seen);
  ASSERT_TRUE(shutdown) << again->transcript();
  EXPECT_EQ((*shutdown)["halted"], true);
  EXPECT_EQ(again->wait(5s), 0) << slurp(stderr_path());
  // Nothing of the normal start ran: no account refresh, app-operation reconciler, session, beat
  // or work reached the hub.
  for (const auto& request : hub_.requests()) {
    ADD_FAILURE() << "the halted daemon asked the hub: " << request.method << " " << request.path;
  }
}

// Takes the read's full 20 s limit.
TEST_F(DaemonHalt, StalledLaneIsReportedAtTheLimitAndAStopStillDrainsInTime) {
  lane_->send("stall 25");
  auto agent = start({}, stderr_path());
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, seen)) << agent->transcript();
  const auto started = std::chrono::steady_clock::now();
  auto unread = until_event(*agent, "halt-unread", 25s, seen);
  ASSERT_TRUE(unread) << agent->transcript();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
  EXPECT_EQ((*unread)["error"], "the lane did not answer within 20 s");
  EXPECT_EQ((*unread)["status"], "failed");

  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  seen.clear();
  ASSERT_TRUE(until_event(*agent, "shutdown", 12s, seen)) << agent->transcript();
  EXPECT_EQ(agent->wait(5s), 0) << slurp(stderr_path());
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  // The rest of the cycle that was running may report before the drain.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "draining"), seen.end());
  EXPECT_FALSE(fs::exists(state_dir() / "halt-state.json"));
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// The commons lane rotated its root, so the daemon keeps root 2. Its stored trusted root replaced
// by a link to a good copy, and then by a pipe:
// the halt read is refused and the owner told what to do, the error cut at its 240 characters and
// the remedy whole beside it. The remedy's steps, run as the owner would while the daemon is
// stopped, mend it, and the next start reads the halt again.
TEST_F(DaemonHalt, AStoredRootThatCannotBeReadIsToldWithItsWholeRemedyWhoseStepsMendIt) {
  const std::string remedy =
      "restore that file: cp a copy to a new name beside it, chmod 600 that and mv -T it over the "
      "file (cp onto it would follow a link or block on a pipe); or make the shipped trusted root "
      "the repository's current one and then remove that file";
  lane_->send("state rotated");
  const fs::path metadata = state_dir() / "commons" / "metadata";
  const fs::path copy = root_.path() / "root-copy.json";
  // One start until `event`, then a stop.
  auto run_until = [this](std::string_view event) {
    fs::remove(state_dir() / "halt-state.json");
    auto agent = start({}, stderr_path());
    std::vector<std::string> seen;
    auto got = until_event(*agent, event, 40s, seen);
    EXPECT_TRUE(got) << agent->transcript();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0) << slurp(stderr_path());
    return got.value_or(json::object{});
  };
  run_until("halt-read");
  ASSERT_TRUE(fs::is_regular_file(metadata / "root.json"));
  fs::copy_file(metadata / "root.json", copy);
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a link to a good copy");
    fs::remove(metadata / "root.json");
    if (pipe) {
      ASSERT_EQ(::mkfifo((metadata / "root.json").c_str(), 0600), 0);
    } else {
      fs::create_symlink(copy, metadata / "root.json");
    }
    const json::object unread = run_until("halt-unread");
    const std::string error(unread.contains("error") ? unread.at("error").as_string() : "");
    EXPECT_NE(
        error.find("the stored trusted root cannot be read: " + (metadata / "root.json").string()),
        std::string::npos)
        << error;
    EXPECT_EQ(error.size(), 240U) << error;
    EXPECT_EQ(unread.contains("remedy") ? unread.at("remedy") : nullptr, remedy.c_str());
    const std::string steps = "cd '" + metadata.string() + "' && cp '" + copy.string() +
                              "' root.json.new && chmod 600 root.json.new && mv -T root.json.new "
                              "root.json";
    ASSERT_EQ(std::system(steps.c_str()), 0);
    const json::object read = run_until("halt-read");
    EXPECT_EQ(read.contains("sequence") ? read.at("sequence") : nullptr, 4);
  }
}

}  // namespace
