// `readiness` through the real executable against a real `run` daemon and the fake hub over TLS:
// the record and its exit status for an answering pool, a stalled read, refusals, and a daemon
// that is not there.

#include <gtest/gtest.h>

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
#include "support/fixture.hpp"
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

std::string credential_text() {
  namespace checksum = kelvo_agent_core::protocol::credential_checksum;
  const std::string body =
      std::string(checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + checksum::checksum_of(body);
}

constexpr std::string_view kAvailability =
    R"({"schemaVersion":"kelvo.contracts/1","at":"2026-01-01T00:00:00Z","light":"green",)"
    R"("nodes":{"fresh":1,"eligible":1,"total":3},"categories":{"ai":{"ready":1}}})";
constexpr std::string_view kModels =
    R"({"schemaVersion":"kelvo.contracts/1","notInstalled":[{},{}],"models":[)"
    R"({"kind":"chat","name":"tiny","digest":"sha256:aa","sizeBytes":10,)"
    R"("fit":{"verdict":"fits"},"availability":{"state":"serving"}},{"kind":"embed","name":"e"}]})";

struct Node {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path run_dir = root.path() / "run";
  fs::path socket_path = run_dir / "control.sock";
  fs::path ca_path = root.path() / "ca.pem";

  Node() {
    for (const auto& dir : {state_dir, run_dir}) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    std::ofstream(ca_path) << hub.ca_pem();
    std::ofstream(policy_path)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0})";
    fs::permissions(policy_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    kelvo_agent::identity::IdentityRecord record;
    record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
    record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
    record.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
    record.credential = credential_text();
    record.credential_expires_at = "2099-01-01T00:00:00Z";
    kelvo_agent::linux_state::CustodyContext context;
    context.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
      return std::nullopt;
    };
    context.now = [] { return kelvo_support::Timestamp::now(); };
    if (!kelvo_agent::linux_state::store(state_path, record, context)) {
      throw std::runtime_error("cannot store the identity");
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"KELVO_WORK_ENABLED", "1"},
            {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
            {"KELVO_AGENT_STATE_PATH", state_path.string()},
            {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
            {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
            {"KELVO_TLS_CA_PATH", ca_path.string()},
            {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
            {"KELVO_RUN_CYCLE_SECONDS", "15"},
            {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()},
            {"KELVO_OS_VERSION", "Debian 12"},
            {"KELVO_MEMORY_BYTES", "17179869184"},
            {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  }

  // The daemon in a private mount namespace that shows it the desktop fixture's power supply and
  // thermal zones, so this host's own readings cannot hold work back.
  std::unique_ptr<RunningProcess> start() const {
    const std::string script =
        "set -e; mount --bind '" + kelvo_test::fixture_path("hosts/desktop/sys/class").string() +
        "' /sys/class; exec '" + kAgent.string() + "' run";
    return std::make_unique<RunningProcess>(
        "/usr/bin/unshare", std::vector<std::string>{"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script},
        env());
  }

  kelvo_test::Finished readiness(std::vector<std::string> arguments = {}) const {
    std::vector<std::string> words{kAgent, "readiness"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return kelvo_test::run_process(kAgent, words, env());
  }

  void answer(std::string_view path, int status, std::string_view body,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string stall = "none") const {
    hub.script({.method = "GET",
                .path = std::string(path),
                .status = status,
                .headers = std::move(headers),
                .body = std::string(body),
                .stall = std::move(stall)});
  }
};

// Reads the daemon's lines until the event, or gives up at the limit.
bool until_event(RunningProcess& agent, std::string_view name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = agent.next_line(left);
    if (!line) return false;
    auto value = json::parse(*line);
    if (value.is_object() && value.as_object().contains("event") &&
        value.as_object().at("event").as_string() == name) {
      return true;
    }
  }
}

std::vector<std::string> codes_of(const json::value& record) {
  std::vector<std::string> codes;
  for (const auto& found : record.at("findings").as_array()) {
    codes.emplace_back(found.at("code").as_string());
  }
  return codes;
}

TEST(ReadinessCommand, DaemonFoldsTheHubReadsIntoTheRecordAndTheExitStatus) {
  Node node;
  node.answer("/v1/agent/pool-availability", 200, kAvailability);
  node.answer("/v1/agent/consume/models", 200, kModels);
  auto agent = node.start();
  ASSERT_TRUE(until_event(*agent, "eligibility", 30s)) << agent->transcript();

  // An answering pool. The daemon serves no LAN plane, so sharing-off is its one finding; it is
  // only attention while the pool can answer, and only "ready" exits 0.
  auto answered = node.readiness();
  ASSERT_EQ(answered.status, 2) << answered.out << answered.err;
  ASSERT_TRUE(answered.out.ends_with("}\n"));
  EXPECT_EQ(answered.out.find('\n'), answered.out.size() - 1);
  auto record = json::parse(answered.out);
  EXPECT_EQ(record.at("schemaVersion"), "kelvo.readiness/1");
  EXPECT_EQ(record.at("verdict"), "attention") << answered.out;
  EXPECT_EQ(record.at("headline"), "Your pool can answer now — 1 machine live, 1 model ready.");
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"lan_disabled"}) << answered.out;
  EXPECT_EQ(record.at("device").at("policyStatus"), "loaded");
  EXPECT_EQ(record.at("device").at("nodeId"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(record.at("pool").at("models").at("notInstalledCount"), 2);
  EXPECT_EQ(record.at("pool").at("models").at("count"), 1);
  EXPECT_EQ(record.at("device").at("eligibility"), "eligible");

  auto human = node.readiness({"--human"});
  EXPECT_EQ(human.status, 2);
  EXPECT_EQ(human.out,
            "attention · answers: yes\n"
            "Your pool can answer now — 1 machine live, 1 model ready.\n"
            "[attention] lan_disabled — Sharing models and files with your other computers here is "
            "off on this machine, so it cannot serve models to them. → open consent\n"
            "pool: nodes 1 fresh / 1 eligible / 3 total · models 1 ready / 1 · light green\n");

  // A stalled availability read is cut at its own 4 s; the model read keeps its answer.
  node.answer("/v1/agent/pool-availability", 200, kAvailability, {}, "headers");
  const auto started = std::chrono::steady_clock::now();
  auto stalled = node.readiness();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stalled.status, 2) << stalled.err;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 12s);
  record = json::parse(stalled.out);
  EXPECT_EQ(record.at("verdict"), "not-ready");
  ASSERT_FALSE(record.at("findings").as_array().empty());
  const auto& unreachable = record.at("findings").at(0);
  EXPECT_EQ(unreachable.at("code"), "hub_unreachable");
  EXPECT_EQ(unreachable.at("details").at("cause"), "no answer within 4 s");
  EXPECT_EQ(record.at("pool").at("models").at("read"), "answered");
  EXPECT_EQ(record.at("pool").at("availability").at("cause"), "no answer within 4 s");

  struct Refusal {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code;
    json::value retry_after;
  };
  const std::vector<Refusal> refusals = {
      {401, R"({"code":"device_authentication_failed"})", {}, "credential_expired", nullptr},
      {429, R"({"code":"rate_limited"})", {{"Retry-After", "7"}}, "hub_not_ready", 7},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.code);
    node.answer("/v1/agent/pool-availability", refusal.status, refusal.body, refusal.headers);
    auto refused = node.readiness();
    EXPECT_EQ(refused.status, 2);
    record = json::parse(refused.out);
    ASSERT_FALSE(record.at("findings").as_array().empty()) << refused.out;
    const auto& first = record.at("findings").at(0);
    EXPECT_EQ(first.at("code"), refusal.code.c_str()) << refused.out;
    EXPECT_EQ(record.at("headline"), first.at("sentence"));
    if (!refusal.retry_after.is_null()) {
      EXPECT_EQ(first.at("details").at("retryAfterSeconds"), refusal.retry_after);
      EXPECT_EQ(first.at("details").at("status"), 429);
    }
  }

  // A daemon that is gone: the command's own record, exit 2, nothing on standard error.
  agent.reset();
  for (const bool as_human : {false, true}) {
    auto gone = node.readiness(as_human ? std::vector<std::string>{"--human"}
                                        : std::vector<std::string>{});
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.err, "");
    const std::string sentence =
        "Start Lumaveste: the daemon is not running on this machine, or this machine has not "
        "joined a pool.";
    if (as_human) {
      EXPECT_EQ(gone.out, "not-ready · answers: no\n" + sentence +
                              "\n[blocking] daemon_unreachable — " + sentence + "\n");
    } else {
      record = json::parse(gone.out);
      EXPECT_EQ(codes_of(record), std::vector<std::string>{"daemon_unreachable"});
      EXPECT_EQ(record.at("findings").at(0).at("details").at("socketPath"),
                node.socket_path.c_str());
      EXPECT_TRUE(record.at("device").is_null());
    }
  }

  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"--human", "--human"}, {"--HUMAN"}, {""}, {"--human", "x"}}) {
    auto refused = node.readiness(wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: \"usage: lumaveste-agent readiness [--human]\"\n");
  }
}

}  // namespace
