// The self-update through the real `run`: a daemon of this build, a signed lane over HTTPS that
// carries the tests' newer build (0.1.50, sequence 48), the owner's `update` command, the exec
// into the deployment tree, and the launch gate of the starts that follow.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "support/lane_daemon.hpp"
#include "support/needs.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::slurp;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
const fs::path kNextAgent = LUMAVESTE_AGENT_NEXT_PATH;
constexpr std::string_view kNextSha = LUMAVESTE_AGENT_NEXT_SHA;

class UpdateDaemon : public kelvo_test::LaneDaemonTest {
 protected:
  void SetUp() override {
    const auto reason = unsupported();
    KELVO_NEED(!reason, reason.value_or(""));
    prepare(kelvo_test::LaneAgent{kNextAgent, std::string(kNextSha)});
  }

  fs::path home() const { return root_.path() / "updates"; }

  json::object update(std::string_view verb) const {
    auto done = kelvo_test::run_process(kAgent, {kAgent.string(), "update", std::string(verb)},
                                        environment());
    EXPECT_EQ(done.status, 0) << done.err;
    boost::system::error_code error;
    auto value = json::parse(done.out, error);
    if (error || !value.is_object()) {
      ADD_FAILURE() << "update " << verb << " printed: " << done.out << done.err;
      return {};
    }
    return value.as_object();
  }

  std::size_t halt_reads() const {
    const auto requests = lane_->requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const std::string& path) { return path.ends_with("halt.json"); }));
  }

  // A stop during the first cycle's halt read would leave its lane thread running at exit: waits
  // until the lane has answered the read, and a moment for the thread to finish.
  bool halt_read_after(std::size_t before) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (halt_reads() <= before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    return true;
  }
};

TEST_F(UpdateDaemon, CheckStageApplyRestartIntoTheNewBuildWhichThenProvesStable) {
  auto agent = start({{"KELVO_UPDATE_STABLE_AFTER_SECONDS", "3"}});
  std::vector<std::string> seen;
  auto launch = until_event(*agent, "launch", 20s, seen);
  ASSERT_TRUE(launch) << agent->transcript();
  EXPECT_EQ((*launch)["releaseSequence"], 47);
  ASSERT_TRUE(until_event(*agent, "started", 30s, seen)) << agent->transcript();

  EXPECT_EQ(update("check")["queued"], true);
  auto available = until_event(*agent, "update-available", 60s, seen);
  ASSERT_TRUE(available) << agent->transcript();
  EXPECT_EQ((*available)["releaseSequence"], 48);
  EXPECT_EQ((*available)["held"], false);

  EXPECT_EQ(update("stage")["queued"], true);
  auto staged = until_event(*agent, "update-staged", 90s, seen);
  ASSERT_TRUE(staged) << agent->transcript();
  EXPECT_EQ((*staged)["codeIdentityBasis"], "tuf-only");

  auto applied_record = update("apply");
  EXPECT_EQ(applied_record["outcome"], "restarted") << json::serialize(applied_record);
  EXPECT_EQ(applied_record["restartedInto"].as_object()["releaseSequence"], 48);
  auto applied = until_event(*agent, "update-applied", 60s, seen);
  ASSERT_TRUE(applied) << agent->transcript();
  EXPECT_EQ((*applied)["previousReleaseSequence"], 47);
  auto exec = until_event(*agent, "update-exec", 30s, seen);
  ASSERT_TRUE(exec) << agent->transcript();
  EXPECT_EQ((*exec)["launchedVia"], "restart");
  EXPECT_EQ((*exec)["identityHandoff"], "stdin");
  auto relaunch = until_event(*agent, "launch", 30s, seen);
  ASSERT_TRUE(relaunch) << agent->transcript();
  EXPECT_EQ((*relaunch)["releaseSequence"], 48);
  EXPECT_EQ((*relaunch)["launchedVia"], "restart");
  EXPECT_TRUE(fs::exists(home() / "probation.json"));

  auto stable = until_event(*agent, "update-stable", 60s, seen);
  ASSERT_TRUE(stable) << agent->transcript();
  EXPECT_EQ((*stable)["basis"], "alive");
  EXPECT_EQ((*stable)["releaseSequence"], 48);
  EXPECT_FALSE(fs::exists(home() / "probation.json"));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);

  // A direct start of the packaged build now moves into the tree's newer one.
  const auto reads = halt_reads();
  auto again = start();
  seen.clear();
  auto trampoline = until_event(*again, "update-trampoline", 30s, seen);
  ASSERT_TRUE(trampoline) << again->transcript();
  EXPECT_EQ((*trampoline)["codeIdentityBasis"], "tuf-only");
  auto entered = until_event(*again, "launch", 30s, seen);
  ASSERT_TRUE(entered) << again->transcript();
  EXPECT_EQ((*entered)["launchedVia"], "trampoline");
  EXPECT_EQ((*entered)["releaseSequence"], 48);
  ASSERT_TRUE(until_event(*again, "started", 30s, seen)) << again->transcript();
  ASSERT_TRUE(halt_read_after(reads));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(20s), 0);
}

TEST_F(UpdateDaemon, NewBuildKilledBeforeItIsStableIsRevertedAndHeldAtTheNextStart) {
  auto agent = start({{"KELVO_UPDATE_STABLE_AFTER_SECONDS", "999999"}});
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 30s, seen)) << agent->transcript();
  update("check");
  ASSERT_TRUE(until_event(*agent, "update-available", 60s, seen)) << agent->transcript();
  update("stage");
  ASSERT_TRUE(until_event(*agent, "update-staged", 90s, seen)) << agent->transcript();
  // The apply's own wait is not needed here: the events tell when the new build runs.
  auto applied = kelvo_test::run_process(
      "/bin/sh", {"sh", "-c", "\"$0\" update apply >/dev/null 2>&1 &", kAgent.string()},
      environment());
  ASSERT_EQ(applied.status, 0);
  auto relaunch = until_event(*agent, "launch", 120s, seen);
  ASSERT_TRUE(relaunch) << agent->transcript();
  EXPECT_EQ((*relaunch)["releaseSequence"], 48);
  ASSERT_TRUE(until_event(*agent, "started", 30s, seen)) << agent->transcript();
  agent->signal(SIGKILL);
  agent->wait(10s);

  const auto reads = halt_reads();
  auto again = start();
  seen.clear();
  auto reverted = until_event(*again, "update-reverted", 60s, seen);
  ASSERT_TRUE(reverted) << again->transcript();
  EXPECT_EQ((*reverted)["cause"], "did-not-stabilize");
  EXPECT_EQ((*reverted)["from"].as_object()["releaseSequence"], 48);
  auto exec = until_event(*again, "update-exec", 30s, seen);
  ASSERT_TRUE(exec) << again->transcript();
  EXPECT_EQ((*exec)["launchedVia"], "rollback");
  EXPECT_EQ((*exec)["releaseSequence"], 47);
  auto relaunched = until_event(*again, "launch", 30s, seen);
  ASSERT_TRUE(relaunched) << again->transcript();
  EXPECT_EQ((*relaunched)["launchedVia"], "rollback");
  EXPECT_EQ((*relaunched)["releaseSequence"], 47);
  EXPECT_FALSE(fs::exists(home() / "probation.json"));
  const auto state = json::parse(slurp(home() / "updater-state.json")).as_object();
  EXPECT_EQ(state.at("hold").as_object().at("releaseSequence"), 48);
  EXPECT_EQ(state.at("hold").as_object().at("cause"), "did-not-stabilize");
  ASSERT_TRUE(until_event(*again, "started", 30s, seen)) << again->transcript();
  ASSERT_TRUE(halt_read_after(reads));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(20s), 0);
}

// The join document is fetched from the signed lane on each ask; the fixture lane's commons.json
// is signed but is not an invitation, so the daemon answers the refusal, not "unavailable".
TEST_F(UpdateDaemon, JoinDocumentIsReadFromTheSignedLaneOnEachAsk) {
  auto agent = start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 30s, seen)) << agent->transcript();
  ASSERT_TRUE(halt_read_after(0));
  const auto commons_reads = [this] {
    const auto requests = lane_->requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const std::string& path) { return path.ends_with("commons.json"); });
  };
  for (int ask = 1; ask <= 2; ++ask) {
    auto answer = kelvo_agent::control_client::request(
        run_dir() / "control.sock",
        json::object{{"schemaVersion", "kelvo.agent-control/1"},
                     {"verb", "membership-join-document"}},
        30s, 1 << 20);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto& record = answer->as_object();
    EXPECT_EQ(record.at("status"), "refused") << json::serialize(record);
    EXPECT_EQ(record.at("code"), "commons_join_document_invalid");
    EXPECT_EQ(record.at("cause"), "the join document is not an kelvo.commons-join/1 record");
    EXPECT_EQ(commons_reads(), ask);
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

}  // namespace
