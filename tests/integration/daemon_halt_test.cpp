// The signed halt in the real `run`: the lane over HTTPS with the test CA bound over the system
// bundle in a mount namespace, the fake hub over TLS, and the daemon started again as its
// supervisor would.

#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"
#include "support/lane_server.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kHaltedError =
    "Error: halted by Lumaveste's signed stop: starting again halted\n";

bool namespaces_work() {
  return kelvo_test::run_process("/usr/bin/unshare",
                                 {"unshare", "--user", "--map-root-user", "--mount", "true"}, {})
             .status == 0;
}

std::string credential_text() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads events until `name`; every line on the way must be an event record.
std::optional<json::object> until_event(RunningProcess& agent, std::string_view name,
                                        std::chrono::milliseconds limit,
                                        std::vector<std::string>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = agent.next_line(left);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    EXPECT_TRUE(value.is_object()) << *line;
    if (!value.is_object() || !value.as_object().contains("event")) continue;
    auto event = value.as_object();
    const std::string event_name(event["event"].as_string());
    seen.push_back(event_name);
    if (event_name == name) return event;
  }
}

class DaemonHalt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelvo_test::lane_fixture().empty()) GTEST_SKIP() << "Node or the lane fixture is missing";
    if (!namespaces_work()) GTEST_SKIP() << "user and mount namespaces are not available here";
    for (const fs::path& dir : {state_dir(), run_dir(), tmp()}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    std::ofstream(root_.path() / "hub-ca.pem") << hub_.ca_pem();
    kelvo_agent::identity::IdentityRecord record;
    record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
    record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
    record.node_id = *kelvo_support::Uuid::parse(kNodeId);
    record.credential = credential_text();
    record.credential_expires_at = "2099-01-01T00:00:00Z";
    kelvo_agent::linux_state::CustodyContext context;
    context.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
      return std::nullopt;
    };
    context.now = [] { return kelvo_support::Timestamp::now(); };
    ASSERT_TRUE(kelvo_agent::linux_state::store(state_dir() / "identity.json", record, context));
    lane_ = std::make_unique<kelvo_test::LaneServer>(root_.path() / "lane",
                                                     kelvo_test::LaneOptions{});
  }

  fs::path state_dir() const { return root_.path() / "state"; }
  fs::path run_dir() const { return root_.path() / "run"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path stderr_path() const { return root_.path() / "stderr.txt"; }

  // The daemon in its own mount namespace, its standard error kept in a file.
  std::unique_ptr<RunningProcess> start(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env{
        {"HOME", root_.path().string()},
        {"TMPDIR", tmp().string()},
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", (state_dir() / "policy.json").string()},
        {"KELVO_AGENT_STATE_PATH", (state_dir() / "identity.json").string()},
        {"KELVO_AGENT_JOURNAL_PATH", (state_dir() / "journal.json").string()},
        {"KELVO_AGENT_CONTROL_SOCKET_PATH", (run_dir() / "control.sock").string()},
        {"KELVO_CONTROL_PLANE_URL", hub_.base_url()},
        {"KELVO_TLS_CA_PATH", (root_.path() / "hub-ca.pem").string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_RUN_CYCLE_SECONDS", "15"},
        {"KELVO_UPDATE_ORIGIN", lane_->origin()},
        {"KELVO_UPDATE_TRUSTED_ROOT_PATH", lane_->root().string()},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    env.merge(extra);
    std::vector<std::string> words = {
        "unshare",
        "--user",
        "--map-root-user",
        "--mount",
        "sh",
        "-c",
        "ca=$0 err=$1; shift; mount --bind \"$ca\" /etc/ssl/certs/ca-certificates.crt && "
        "exec \"$@\" 2>\"$err\"",
        lane_->ca().string(),
        stderr_path().string(),
        kAgent.string(),
        "run"};
    return std::make_unique<RunningProcess>("/usr/bin/unshare", std::move(words), env);
  }

  kelvo_test::FakeHub hub_;
  kelvo_test::TempDir root_;
  std::unique_ptr<kelvo_test::LaneServer> lane_;
};

TEST_F(DaemonHalt, HaltReadInTheFirstCycleEndsTheRunAndTheNextStartIsHalted) {
  auto agent = start();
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
  const auto hub_requests = hub_.requests().size();
  auto again = start();
  seen.clear();
  auto started_halted = until_event(*again, "started-halted", 20s, seen);
  ASSERT_TRUE(started_halted) << again->transcript();
  EXPECT_EQ((*started_halted)["sequence"], 3);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "started"), seen.end());
  again->signal(SIGTERM);
  auto shutdown = until_event(*again, "shutdown", 5s, seen);
  ASSERT_TRUE(shutdown) << again->transcript();
  EXPECT_EQ((*shutdown)["halted"], true);
  EXPECT_EQ(again->wait(5s), 0) << slurp(stderr_path());
  // Only the control socket's own start-up task reaches the hub: no beat, session or work.
  const auto requests = hub_.requests();
  for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(hub_requests); it != requests.end();
       ++it) {
    EXPECT_EQ(it->method + " " + it->path, "GET /v1/agent/account");
  }
}

// Takes the read's full 20 s limit.
TEST_F(DaemonHalt, StalledLaneIsReportedAtTheLimitAndAStopStillDrainsInTime) {
  lane_->send("stall 25");
  // The abandoned read's thread is still waiting on the lane when the process ends; a leak check
  // at exit would count the connection state it holds.
  auto agent = start({{"ASAN_OPTIONS", "detect_leaks=0"}});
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

}  // namespace
