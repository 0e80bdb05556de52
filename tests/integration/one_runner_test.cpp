// One runner per node: beside a running daemon, `run-once` and a second `run` on the same state
// refuse before they ask the hub anything, bind anything or touch the journal, and say which
// daemon holds the state; once it has stopped, `run-once` works the job.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/daemon_events.hpp"
#include "work_fixture.hpp"

namespace {

namespace one_runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelvo_test::work_fixture;

constexpr std::string_view kClaim = "/v1/agent/assignments/claim";

TEST(OneRunner, RunOnceAndASecondRunRefuseBesideTheDaemonAndNameIt) {
  kelvo_test::Node node;
  const std::string module = bytes_of(kFixtures / "c" / "text_stats.wasm");
  const std::string input = "one two three\nfour five\n";
  const std::string grant = grant_json(input, module, rfc3339_in(std::chrono::minutes(10)),
                                       kelvo_agent_core::runner::wasm_batch_runner_digest());
  script_work(node.hub, grant, input, module, input, module);
  node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 204});
  // An hour between cycles: after its first claim the daemon asks the hub nothing more.
  auto daemon = node.start({{"KELVO_RUN_CYCLE_SECONDS", "3600"}});
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& request : node.hub.requests()) {
          if (request.path == kClaim) return true;
        }
        return false;
      },
      60s))
      << daemon->transcript();
  ASSERT_TRUE(kelvo_test::until_daemon_event(*daemon, "control-socket-bound", 30s))
      << daemon->transcript();
  // From now on a claim would get the job.
  node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 200, .body = grant});
  const auto asked_before = node.hub.requests().size();
  const std::string held_by = "the node's state at " + node.state_path.string() +
                              " is held by a daemon (pid " + std::to_string(daemon->pid()) +
                              ", control socket " + node.socket_path.string() + "): ";

  const auto once = node.agent({"run-once"});
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.err, "Error: \"" + held_by +
                          "run-once works a node only while nothing else runs on it, so it "
                          "claimed nothing and changed nothing\"\n");

  const fs::path other_run = node.root.path() / "other-run";
  fs::create_directory(other_run);
  fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
  const auto second = node.agent(
      {"run"}, {{"KELVO_AGENT_CONTROL_SOCKET_PATH", (other_run / "control.sock").string()}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "") << "it began its run";
  EXPECT_EQ(second.err, "Error: \"" + held_by +
                            "one runner works a node at a time, so this daemon did not "
                            "start\"\n");
  EXPECT_TRUE(fs::is_empty(other_run)) << "it bound its socket";

  // Neither opened a session, claimed, downloaded or acknowledged; the daemon, once it has
  // claimed, only beats.
  const auto asked = node.hub.requests();
  for (auto at = asked.begin() + static_cast<std::ptrdiff_t>(asked_before); at != asked.end();
       ++at) {
    EXPECT_EQ(at->path, "/v1/agent/heartbeat") << "the hub was asked " << at->method;
  }
  EXPECT_FALSE(fs::exists(node.state_dir / "journal.json"));

  daemon->signal(SIGTERM);
  ASSERT_TRUE(kelvo_test::until_daemon_event(*daemon, "shutdown", 20s)) << daemon->transcript();
  ASSERT_EQ(daemon->wait(10s), 0) << daemon->transcript();

  // Once the daemon has stopped, run-once holds the state and works the job to its result.
  const auto worked = node.agent({"run-once"});
  EXPECT_EQ(worked.status, 0) << worked.err;
  EXPECT_NE(worked.out.find(R"("status":"accepted")"), std::string::npos) << worked.out;
  EXPECT_FALSE(fs::exists(node.state_dir / "journal.json"));
}

}  // namespace one_runner

}  // namespace
