// The daemon's credential upkeep through the real executable and the fake hub: the fallback to
// the retained alternate when the hub refuses the active credential, and a half-life rotation
// that survives being killed at any moment.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "node_state_fixture.hpp"
#include "support/agent_path.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "support/fake_hub.hpp"
#include "support/keyring_session.hpp"
#include "support/needs.hpp"
#include "support/running_process.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::kAgent;
using kelvo_test::keyring_session;
using kelvo_test::RunningProcess;
using kelvo_test::until_daemon_event;

const std::string kCredentialToken = "enrol-token-5c2e1a";

std::string rfc3339_in(std::chrono::seconds ahead) {
  const auto now = kelvo_support::Timestamp::now();
  return kelvo_support::Timestamp::from_unix(now.unix_seconds() + ahead.count()).to_rfc3339();
}

std::optional<std::string> bearer_of(const kelvo_test::HubRequest& request) {
  auto header = request.header("Authorization");
  if (!header || header->rfind("Bearer ", 0) != 0) return std::nullopt;
  return header->substr(7);
}

// A node's state directory, hub and environment for `lumaveste-agent run`.
struct Node {
  kelvo_test::FakeHub hub;
  kelvo_test::NodeState state;
  fs::path ca_path = state.root.path() / "ca.pem";
  fs::path policy_path = state.dir / "policy.json";

  explicit Node(const std::string& custody = "headless-file",
                const std::map<std::string, std::string>& extra = {})
      : state(custody, extra) {
    std::ofstream(ca_path) << hub.ca_pem();
    state.env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
    state.env["KELVO_TLS_CA_PATH"] = ca_path.string();
    state.env["KELVO_CONTRIBUTION_POLICY_PATH"] = policy_path.string();
    state.env["KELVO_RUN_CYCLE_SECONDS"] = "15";
    state.env["KELVO_WORK_ENABLED"] = "1";
    // The machine the beats describe, declared rather than sensed.
    state.env["KELVO_OS_VERSION"] = "Debian 12";
    state.env["KELVO_MEMORY_BYTES"] = "17179869184";
    state.env["KELVO_STORAGE_AVAILABLE_BYTES"] = "107374182400";
    state.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    // A socket of its own, away from the commands' default that other runs may hold.
    const fs::path run_dir = state.root.path() / "run";
    fs::create_directory(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    state.env["KELVO_AGENT_CONTROL_SOCKET_PATH"] = (run_dir / "control.sock").string();
  }

  std::unique_ptr<RunningProcess> start() const {
    return std::make_unique<RunningProcess>(
        kAgent, std::vector<std::string>{kAgent.string(), "run"}, state.env, "");
  }

  kelvo_agent::identity::IdentityRecord stored() const {
    auto loaded = kelvo_agent::linux_state::load(state.state, state.context());
    if (!loaded) {
      throw std::runtime_error(std::string(kelvo_agent::linux_state::message(loaded.error())));
    }
    return *loaded;
  }
};

// The hub refuses the active credential, as after a restore from a backup older than the last
// rotation, and takes the alternate: the daemon goes on with it and custody follows.
TEST(DaemonCredential, RefusedCredentialFallsBackToTheAlternateAndCustodySwaps) {
  Node node;
  kelvo_agent::identity::IdentityRecord identity;
  identity.organization_id = *kelvo_support::Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111");
  identity.pool_id = *kelvo_support::Uuid::parse("bbbbbbbb-2222-4222-8222-222222222222");
  identity.node_id = *kelvo_support::Uuid::parse(kelvo_test::kNodeId);
  identity.credential = node.state.credential;
  identity.credential_expires_at = rfc3339_in(std::chrono::hours(24 * 25));
  const auto custody = node.state.context();
  ASSERT_TRUE(kelvo_agent::linux_state::store(node.state.state, identity, custody));
  const std::string alternate_expiry = rfc3339_in(std::chrono::hours(24 * 20));
  const auto retained = kelvo_agent::credential_lifecycle::AlternateCredential::make(
      identity.node_id, node.state.alternate, alternate_expiry, kelvo_support::Timestamp::now());
  ASSERT_TRUE(kelvo_agent::linux_state::set_alternate_with(node.state.state, retained, custody));
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/sessions",
                   .status = 201,
                   .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                           R"("sessionId":"5e0c2d7a-1b3f-4c8e-9a6d-2f4b8c0e1a3d","expiresAt":")" +
                           rfc3339_in(std::chrono::hours(1)) + "\"}"});
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/sessions",
                   .status = 401,
                   .body = R"({"code":"device_authentication_failed"})",
                   .once = true});

  auto agent = node.start();
  std::vector<std::string> seen;
  auto used = until_daemon_event(*agent, "credential-fallback-used", 20s, &seen);
  ASSERT_TRUE(used) << agent->transcript();
  EXPECT_EQ((*used)["alternateExpiresAt"], alternate_expiry.c_str());
  EXPECT_EQ((*used)["retainedExpiresAt"], identity.credential_expires_at.c_str());
  EXPECT_EQ((*used)["credentialPrinted"], false);
  ASSERT_TRUE(until_daemon_event(*agent, "session-opened", 5s, &seen)) << agent->transcript();
  ASSERT_TRUE(until_daemon_event(*agent, "credential-swap-persisted", 25s, &seen))
      << agent->transcript();
  // The first refusal was answered by the fallback, not reported.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "session-unavailable"), 0);

  const auto swapped = node.stored();
  EXPECT_EQ(swapped.credential, node.state.alternate);
  EXPECT_EQ(swapped.credential_expires_at, alternate_expiry);
  const auto kept = kelvo_agent::linux_state::load_alternate(node.state.state, custody);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->credential, node.state.credential);

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_daemon_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  // Every call of the cycle after the refused one carries the alternate. The account view's
  // one refresh at start-up is made with the credential the daemon started with, whichever
  // moment it reaches the hub, so it is left out.
  std::vector<std::string> bearers;
  for (const auto& request : node.hub.requests()) {
    if (request.path == "/v1/agent/account") continue;
    if (auto bearer = bearer_of(request)) bearers.push_back(*bearer);
  }
  ASSERT_GE(bearers.size(), 2U);
  EXPECT_EQ(bearers.front(), node.state.credential);
  for (std::size_t i = 1; i < bearers.size(); ++i) {
    EXPECT_EQ(bearers[i], node.state.alternate) << "call " << i;
  }
  EXPECT_EQ(agent->transcript().find("kelvo_device_v1_"), std::string::npos);
}

// A node enrolled against the hub in credential mode, where the hub answers only the node's
// active credential.
std::string enrol_in_credential_mode(Node& node) {
  node.hub.credential_mode("{}");
  auto env = node.state.env;
  env["KELVO_ENROLLMENT_TOKEN"] = kCredentialToken;
  if (!env.contains("HOME")) env["HOME"] = node.state.root.path().string();
  const auto enrolled = kelvo_test::run_agent({"enroll"}, env);
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  return node.stored().credential;
}

// Whether the hub took a beat carrying `bearer` within `limit`.
bool beat_accepted_with(const kelvo_test::FakeHub& hub, const std::string& bearer,
                        std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& request : hub.requests()) {
      if (request.path == "/v1/agent/heartbeat" && request.status == 202 &&
          bearer_of(request) == bearer) {
        return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// `rotate-credential` by hand beside the running daemon: the hub retires the credential the
// daemon holds, and its fallback alternate is that same credential. The daemon takes custody's
// new one at the first refusal and its next beat is accepted, without a restart.
TEST(DaemonCredential, AHandRotationBesideTheDaemonKeepsItsBeatsAccepted) {
  Node node;
  const std::string first = enrol_in_credential_mode(node);
  auto agent = node.start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_daemon_event(*agent, "session-opened", 20s, &seen)) << agent->transcript();
  ASSERT_TRUE(beat_accepted_with(node.hub, first, 20s)) << agent->transcript();

  const auto rotated = kelvo_test::run_agent({"rotate-credential"}, node.state.env);
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string second = node.stored().credential;
  ASSERT_NE(second, first);

  const auto adopted = until_daemon_event(*agent, "credential-adopted", 45s, &seen);
  ASSERT_TRUE(adopted) << agent->transcript();
  EXPECT_EQ(adopted->at("credentialExpiresAt"), node.stored().credential_expires_at.c_str());
  EXPECT_EQ(adopted->at("alternateRetained"), true);
  EXPECT_EQ(adopted->at("credentialPrinted"), false);
  EXPECT_TRUE(beat_accepted_with(node.hub, second, 5s)) << agent->transcript();
  // The refused beat was sent again at once with the new credential: nothing went unavailable.
  for (const char* failed : {"heartbeat-unavailable", "session-unavailable"}) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), failed), 0) << failed;
  }

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_daemon_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_EQ(agent->transcript().find("kelvo_device_v1_"), std::string::npos);
}

// The daemon's own half-life rotation against a hub that retires the old credential as soon as
// the new one is activated: the next beat is refused, and the daemon takes its own finished
// rotation for what it is (never for a hand rotation found in custody), beats on with the new
// credential, and shows the retained credential's own expiry.
TEST(DaemonCredential, ItsOwnRotationIsNeverTakenForAHandOne) {
  Node node;
  node.hub.credential_mode(R"({"enroll":{"credentialExpiresAt":")" +
                           rfc3339_in(std::chrono::hours(24 * 10)) + R"("}})");
  auto env = node.state.env;
  env["KELVO_ENROLLMENT_TOKEN"] = kCredentialToken;
  if (!env.contains("HOME")) env["HOME"] = node.state.root.path().string();
  const auto enrolled = kelvo_test::run_agent({"enroll"}, env);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const auto first = node.stored();

  auto agent = node.start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_daemon_event(*agent, "credential-rotation-started", 20s, &seen))
      << agent->transcript();
  const auto rotated = until_daemon_event(*agent, "credential-rotated", 60s, &seen);
  ASSERT_TRUE(rotated) << agent->transcript();
  const auto second = node.stored();
  ASSERT_NE(second.credential, first.credential);
  EXPECT_EQ(rotated->at("credentialExpiresAt"), second.credential_expires_at.c_str());
  EXPECT_EQ(rotated->at("alternateRetained"), true);
  EXPECT_EQ(rotated->at("basis"), "half-life");
  EXPECT_TRUE(beat_accepted_with(node.hub, second.credential, 20s)) << agent->transcript();
  // The hub did refuse the retired credential: the daemon met the refusal a hand rotation meets.
  bool refused = false;
  for (const auto& request : node.hub.requests()) {
    refused = refused || (request.path == "/v1/agent/heartbeat" && request.status == 401 &&
                          bearer_of(request) == first.credential);
  }
  EXPECT_TRUE(refused) << agent->transcript();

  const auto status =
      kelvo_test::control_status(node.state.env.at("KELVO_AGENT_CONTROL_SOCKET_PATH"));
  const auto& credential = status.at("hub").at("credential");
  const auto expiry_of = [](const boost::json::value& text) {
    return kelvo_support::Timestamp::parse_rfc3339(std::string(text.as_string()));
  };
  EXPECT_EQ(expiry_of(credential.at("expiresAt")),
            kelvo_support::Timestamp::parse_rfc3339(second.credential_expires_at))
      << json::serialize(credential);
  EXPECT_EQ(expiry_of(credential.at("alternateExpiresAt")),
            kelvo_support::Timestamp::parse_rfc3339(first.credential_expires_at))
      << json::serialize(credential);

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_daemon_event(*agent, "shutdown", 15s, &seen)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  for (const char* never : {"credential-adopted", "credential-adoption-incomplete",
                            "heartbeat-unavailable", "session-unavailable"}) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), never), 0) << never << agent->transcript();
  }
  EXPECT_EQ(agent->transcript().find("kelvo_device_v1_"), std::string::npos);
}

// `leave` beside the running daemon asks nothing of the hub and changes nothing; once the daemon
// has stopped, it leaves.
TEST(DaemonCredential, LeaveBesideTheDaemonRefusesAndLeavesOnceItHasStopped) {
  Node node;
  const std::string credential = enrol_in_credential_mode(node);
  const auto leave_calls = [&node] {
    std::size_t calls = 0;
    for (const auto& request : node.hub.requests()) calls += request.path == "/v1/agent/leave";
    return calls;
  };
  auto agent = node.start();
  ASSERT_TRUE(until_daemon_event(*agent, "session-opened", 20s)) << agent->transcript();

  const auto refused = kelvo_test::run_agent({"leave"}, node.state.env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: \"leave did not ask the hub: the node's state at " +
                node.state.state.string() + " is held by a daemon (pid " +
                std::to_string(agent->pid()) + ", control socket " +
                node.state.env.at("KELVO_AGENT_CONTROL_SOCKET_PATH") +
                "): it must end first, as the removal would pull the identity and journal from "
                "under it; nothing was changed\"\n");
  EXPECT_EQ(leave_calls(), 0u);
  EXPECT_EQ(node.stored().credential, credential);

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_daemon_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  const auto left = kelvo_test::run_agent({"leave"}, node.state.env);
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_NE(left.out.find(R"("schemaVersion":"kelvo.agent-leave-receipt/1","status":"left")"),
            std::string::npos)
      << left.out;
  EXPECT_EQ(leave_calls(), 1u);
  EXPECT_FALSE(kelvo_agent::linux_state::load(node.state.state, node.state.context()));
}

std::string last_session_bearer(const kelvo_test::FakeHub& hub) {
  std::string bearer;
  for (const auto& request : hub.requests()) {
    if (request.path == "/v1/agent/sessions") bearer = bearer_of(request).value_or("");
  }
  return bearer;
}

// Sessions the second cycle keeps and the third renews: a rotation the first cycle starts is
// collected by the second, so the renewal shows the bearer in use after it.
void short_sessions(const kelvo_test::FakeHub& hub) {
  hub.script({.method = "POST",
              .path = "/v1/agent/sessions",
              .status = 201,
              .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                      R"("sessionId":"5e0c2d7a-1b3f-4c8e-9a6d-2f4b8c0e1a3d","expiresAt":")" +
                      rfc3339_in(std::chrono::seconds(145)) + "\"}"});
}

// One round: a node enrolled in credential mode with a credential past half its life is killed
// at a random moment of its rotation; exactly one identity loads afterwards, and the next start
// finishes what was left, holds a session and calls the hub with the stored credential. Answers
// whether the kill landed inside the rotation.
bool rotation_survives_a_kill(const std::string& custody,
                              const std::map<std::string, std::string>& extra,
                              std::chrono::milliseconds pause) {
  Node node(custody, extra);
  node.hub.credential_mode(R"({"enroll":{"credentialExpiresAt":")" +
                           rfc3339_in(std::chrono::hours(24 * 10)) +
                           R"("},"delays":{"/v1/agent/credentials/rotate":0.4,)"
                           R"("/v1/agent/credentials/activate":0.4}})");
  auto env = node.state.env;
  env["KELVO_ENROLLMENT_TOKEN"] = kCredentialToken;
  if (!env.contains("HOME")) env["HOME"] = node.state.root.path().string();
  const auto enrolled = kelvo_test::run_agent({"enroll"}, env);
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  if (enrolled.status != 0) return false;
  const std::string first = node.stored().credential;

  auto killed = node.start();
  const bool started = until_daemon_event(*killed, "credential-rotation-started", 10s).has_value();
  EXPECT_TRUE(started) << killed->transcript();
  std::this_thread::sleep_for(pause);
  killed->signal(SIGKILL);
  killed->wait(5s);
  const auto loaded = kelvo_agent::linux_state::load(node.state.state, node.state.context());
  EXPECT_TRUE(loaded.has_value()) << killed->transcript();
  if (!loaded) return false;
  const bool cut = loaded->credential_state != kelvo_agent::identity::CredentialState::Active ||
                   loaded->credential == first;

  short_sessions(node.hub);
  auto agent = node.start();
  std::vector<std::string> seen;
  EXPECT_TRUE(until_daemon_event(*agent, "session-opened", 20s, &seen)) << agent->transcript();
  if (std::find(seen.begin(), seen.end(), "credential-rotation-started") != seen.end() ||
      node.stored().credential == first) {
    // Cut before the new credential was staged: this run rotates again.
    const auto rotated = until_daemon_event(*agent, "credential-rotated", 40s, &seen);
    EXPECT_TRUE(rotated) << agent->transcript();
    if (rotated) {
      EXPECT_EQ(rotated->at("credentialPrinted"), false);
      EXPECT_EQ(rotated->at("basis"), "half-life");
    }
    // A later cycle renews the session with the new bearer.
    EXPECT_TRUE(until_daemon_event(*agent, "session-opened", 60s, &seen)) << agent->transcript();
  }
  const auto current = node.stored();
  EXPECT_NE(current.credential, first);
  EXPECT_EQ(current.credential_state, kelvo_agent::identity::CredentialState::Active);
  // The hub answers only its active credential; the last opening carried the stored one.
  EXPECT_EQ(last_session_bearer(node.hub), current.credential);
  agent->signal(SIGTERM);
  EXPECT_TRUE(until_daemon_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  for (const auto* output : {&killed->transcript(), &agent->transcript()}) {
    EXPECT_EQ(output->find("kelvo_device_v1_"), std::string::npos);
  }
  return cut;
}

// Bounded for CI: a few kills spread over the rotation's length (two delayed hub calls).
void rotation_survives_kills(const std::string& custody,
                             const std::map<std::string, std::string>& extra, int kills) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 1100);
  int cut = 0;
  for (int round = 0; round < kills; ++round) {
    const auto pause = std::chrono::milliseconds(pause_ms(random));
    SCOPED_TRACE("kill " + std::to_string(round) + " after " + std::to_string(pause.count()) +
                 " ms");
    if (rotation_survives_a_kill(custody, extra, pause)) ++cut;
    if (::testing::Test::HasFatalFailure()) return;
  }
  ::testing::Test::RecordProperty("killsInsideTheRotation", cut);
}

TEST(DaemonCredential, RotationSurvivesKillsAtAnyMoment) {
  rotation_survives_kills("headless-file", {}, 2);
}

TEST(DaemonCredential, SecretServiceRotationSurvivesKillsAtAnyMoment) {
  const auto session = keyring_session();
  KELVO_NEED(session, "no private keyring session at /run/user");
  rotation_survives_kills("secret-service", *session, 1);
}

}  // namespace
