// A node holding everything it keeps secret (identity, alternate credential, attestation key, a
// bot token, a work journal) stages a diagnostics report and writes a support bundle through the
// real executable; neither holds a secret, and the report holds no identifier of the node either,
// whichever custody keeps the identity.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/join_code/join_code.hpp"
#include "node_state_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/hex.hpp"
#include "support/needs.hpp"
#include "support/running_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const std::string kBotToken = "7311642290:AAH3kq9ZbWv0pLm4XyTr8sNq2cDfGh5JkLz";
const std::string kBotId = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kBotReference = "aaaaaaaa-0000-4000-8000-000000000001";

bool until_started(RunningProcess& agent) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = agent.next_line(left);
    if (!line) return false;
    json::error_code failed;
    auto value = json::parse(*line, failed);
    if (failed || !value.is_object()) continue;
    const auto* event = value.as_object().if_contains("event");
    if (event != nullptr && event->is_string() && event->as_string() == "started") return true;
  }
}

// Whether the run's ring of receipts reached the disk with a receipt in it within the limit: an
// unclean end before that leaves the next run no previous receipts to report.
bool until_ring_on_disk(const fs::path& ring) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    json::error_code failed;
    const auto value = json::parse(kelvo_test::slurp(ring), failed);
    if (!failed && value.is_object()) {
      const auto* receipts = value.as_object().if_contains("receipts");
      if (receipts != nullptr && receipts->is_array() && !receipts->as_array().empty()) {
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void place_bot_token(const fs::path& dir) {
  fs::create_directories(dir / "bridges");
  kelvo_test::write_private(
      dir / "bridges/telegram.json",
      R"({"schemaVersion":"kelvo.telegram-bridge/1","reference":")" + kBotReference +
          R"(","custody":"development-file-0600-only","botId":")" + kBotId +
          R"(","botName":"Helper","tokenDigest":"0123456789ab",)"
          R"("consent":{"cardSha256":"sha256:00","acceptedAt":"2026-01-01T00:00:00Z"},)"
          R"("connectedAt":"2026-01-01T00:00:00Z"})");
  kelvo_test::write_private(dir / "bridges/telegram-token-secret.json",
                            R"({"schemaVersion":"kelvo.telegram-token-secret/1","reference":")" +
                                kBotReference + R"(","token":")" + kBotToken + "\"}");
}

void staged_report_and_bundle_hold_no_secret(const std::string& custody,
                                             const std::map<std::string, std::string>& extra) {
  kelvo_test::FakeHub hub;
  kelvo_test::NodeState node(custody, extra);
  std::string failure;
  ASSERT_TRUE(node.populate(failure)) << failure;
  place_bot_token(node.dir);
  const auto ca_path = node.root.path() / "ca.pem";
  std::ofstream(ca_path) << hub.ca_pem();
  const auto policy_path = node.dir / "policy.json";
  kelvo_test::write_private(
      policy_path,
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0,"agentAccess":true,"diagnostics":"ask"})");
  const auto run_dir = node.root.path() / "run";
  fs::create_directory(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
  auto env = node.env;
  env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
  env["KELVO_TLS_CA_PATH"] = ca_path.string();
  env["KELVO_CONTRIBUTION_POLICY_PATH"] = policy_path.string();
  env["KELVO_AGENT_CONTROL_SOCKET_PATH"] = (run_dir / "control.sock").string();
  env["KELVO_RUN_CYCLE_SECONDS"] = "15";
  env["KELVO_WORK_ENABLED"] = "1";
  env["KELVO_OS_VERSION"] = "Debian 12";
  env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  const fs::path agent_path = LUMAVESTE_AGENT_PATH;

  // An unclean end first, so the report also carries an incident and the previous run's ring.
  {
    RunningProcess daemon(agent_path, {agent_path.string(), "run"}, env);
    ASSERT_TRUE(until_started(daemon)) << daemon.transcript();
    ASSERT_TRUE(until_ring_on_disk(node.dir / "diagnostics" / "ring.json")) << daemon.transcript();
    daemon.signal(SIGKILL);
    daemon.wait(10s);
    fs::remove(run_dir / "control.sock");
  }
  RunningProcess daemon(agent_path, {agent_path.string(), "run"}, env);
  ASSERT_TRUE(until_started(daemon)) << daemon.transcript();
  const auto shown = kelvo_test::run_agent({"diagnostics", "show"}, env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto staged = kelvo_test::slurp(node.dir / "diagnostics" / "report.json");
  ASSERT_EQ(staged, shown.out);
  const auto report = json::parse(staged);
  ASSERT_FALSE(report.at("incidents").as_array().empty()) << staged;
  ASSERT_FALSE(report.at("previousRunReceipts").as_array().empty()) << staged;

  const auto out_dir = node.root.path() / "out";
  fs::create_directory(out_dir);
  fs::permissions(out_dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto bundle_path = (out_dir / "bundle.json").string();
  auto bundle_env = env;
  bundle_env["KELVO_SUPPORT_BUNDLE_PATH"] = bundle_path;
  bundle_env["KELVO_SUPPORT_BUNDLE_CONFIRM_PATH"] = bundle_path;
  bundle_env["KELVO_ALLOW_SUPPORT_BUNDLE"] = "1";
  const auto made = kelvo_test::run_agent({"support-bundle"}, bundle_env);
  ASSERT_EQ(made.status, 0) << made.err;
  const auto bundle = kelvo_test::slurp(bundle_path);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);

  const auto key = kelvo_support::base64::decode_standard(node.attestation_secret);
  ASSERT_TRUE(key.has_value());
  std::vector<std::string> secrets = {
      node.credential,
      node.alternate,
      node.credential.substr(node.credential.rfind('.') + 1),
      node.alternate.substr(node.alternate.rfind('.') + 1),
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix),
      std::string(kelvo_agent_core::join_code::kJoinCodePrefix),
      kBotToken,
      kBotToken.substr(kBotToken.find(':') + 1),
      node.attestation_secret,
      kelvo_support::hex::encode(*key),
      "PRIVATE KEY",
      "BEGIN",
      hub.base_url(),
      "127.0.0.1",
      node.root.path().string(),
  };
  for (const auto& [name, value] : extra) {
    if (name != "DBUS_SESSION_BUS_ADDRESS") secrets.push_back(value);
  }
  // Identifiers of the node, its tenancy, its keyring item, its work and its bot.
  std::vector<std::string> identifiers = {
      std::string(kelvo_test::kNodeId),
      "aaaaaaaa-1111-4111-8111-111111111111",
      "bbbbbbbb-2222-4222-8222-222222222222",
      "44444444-4444-4444-8444-444444444444",
      "3b241101-e2bb-4255-8caf-4136c566a962",
      "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
      "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d",
      "99999999-8888-4777-a666-555555555555",
      "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6",
      kBotId,
      kBotReference,
  };
  const auto pointer = json::parse(kelvo_test::slurp(node.state));
  if (custody == "secret-service") {
    ASSERT_EQ(pointer.at("schemaVersion"), "kelvo.linux-device-pointer/1");
    identifiers.emplace_back(pointer.at("stateReference").as_string());
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(staged.find(secret), std::string::npos) << "report: " << secret;
    EXPECT_EQ(bundle.find(secret), std::string::npos) << "bundle: " << secret;
  }
  for (const auto& identifier : identifiers) {
    EXPECT_EQ(staged.find(identifier), std::string::npos) << "report: " << identifier;
    // The report names no identifier even in the other spellings a UUID has.
    std::string bare;
    for (const char c : identifier) {
      if (c != '-') bare += c;
    }
    EXPECT_EQ(staged.find(bare), std::string::npos) << "report: " << bare;
  }
}

TEST(DiagnosticsNoSecret, FileCustody) {
  staged_report_and_bundle_hold_no_secret("headless-file", {});
}

// Runs only under with_user_bus.sh, which shows a private keyring session at /run/user.
TEST(DiagnosticsNoSecret, SecretServiceCustody) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  KELVO_NEED(bus != nullptr && std::getenv("KELVO_USER_BUS_NAMESPACE") != nullptr,
             "no private keyring session at /run/user");
  std::map<std::string, std::string> extra{{"DBUS_SESSION_BUS_ADDRESS", bus}};
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME"}) {
    if (const char* value = std::getenv(name)) extra[name] = value;
  }
  staged_report_and_bundle_hold_no_secret("secret-service", extra);
}

}  // namespace
