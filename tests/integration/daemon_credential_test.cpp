// The daemon's credential upkeep through the real executable and the fake hub: the fallback to
// the retained alternate when the hub refuses the active credential, and a half-life rotation
// that survives being killed at any moment.

#include <gtest/gtest.h>
#include <signal.h>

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

#include "agent/identity/credential_lifecycle.hpp"
#include "agent/identity/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "node_state_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/running_process.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const std::string kAgent = LUMAVESTE_AGENT_PATH;
const std::string kToken = "enrol-token-5c2e1a";

std::string rfc3339_in(std::chrono::seconds ahead) {
  const auto now = kelvo_support::Timestamp::now();
  return kelvo_support::Timestamp::from_unix(now.unix_seconds() + ahead.count()).to_rfc3339();
}

// Reads events until `name`; none when the process ends or the limit passes first.
std::optional<json::object> until_event(RunningProcess& agent, std::string_view name,
                                        std::chrono::milliseconds limit,
                                        std::vector<std::string>* seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = agent.next_line(left);
    if (!line) return std::nullopt;
    json::error_code failed;
    auto value = json::parse(*line, failed);
    if (failed || !value.is_object() || !value.as_object().contains("event")) continue;
    const std::string event(value.as_object().at("event").as_string());
    if (seen != nullptr) seen->push_back(event);
    if (event == name) return value.as_object();
  }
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
    state.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  }

  std::unique_ptr<RunningProcess> start() const {
    return std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"},
                                            state.env, "");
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
                   .status = 401,
                   .body = R"({"code":"device_authentication_failed"})",
                   .once = true});

  auto agent = node.start();
  std::vector<std::string> seen;
  auto used = until_event(*agent, "credential-fallback-used", 20s, &seen);
  ASSERT_TRUE(used) << agent->transcript();
  EXPECT_EQ((*used)["alternateExpiresAt"], alternate_expiry.c_str());
  EXPECT_EQ((*used)["retainedExpiresAt"], identity.credential_expires_at.c_str());
  EXPECT_EQ((*used)["credentialPrinted"], false);
  ASSERT_TRUE(until_event(*agent, "session-opened", 5s, &seen)) << agent->transcript();
  ASSERT_TRUE(until_event(*agent, "credential-swap-persisted", 25s, &seen)) << agent->transcript();
  // The first refusal was answered by the fallback, not reported.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "session-unavailable"), 0);

  const auto swapped = node.stored();
  EXPECT_EQ(swapped.credential, node.state.alternate);
  EXPECT_EQ(swapped.credential_expires_at, alternate_expiry);
  const auto kept = kelvo_agent::linux_state::load_alternate(node.state.state, custody);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->credential, node.state.credential);

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  // Every call after the refused one carries the alternate.
  std::vector<std::string> bearers;
  for (const auto& request : node.hub.requests()) {
    if (auto bearer = bearer_of(request)) bearers.push_back(*bearer);
  }
  ASSERT_GE(bearers.size(), 2U);
  EXPECT_EQ(bearers.front(), node.state.credential);
  for (std::size_t i = 1; i < bearers.size(); ++i) {
    EXPECT_EQ(bearers[i], node.state.alternate) << "call " << i;
  }
  EXPECT_EQ(agent->transcript().find("kelvo_device_v1_"), std::string::npos);
}

// Enrols against the hub in credential mode with a credential past half its life, then kills
// the daemon at random moments of its rotation; after every kill exactly one identity loads,
// and a last start finishes whatever was left and holds a session with the stored credential.
void rotation_survives_kills(Node& node, int kills) {
  node.hub.credential_mode(R"({"enroll":{"credentialExpiresAt":")" +
                           rfc3339_in(std::chrono::hours(24 * 10)) +
                           R"("},"delays":{"/v1/agent/credentials/rotate":0.3,)"
                           R"("/v1/agent/credentials/activate":0.3}})");
  auto env = node.state.env;
  env["KELVO_ENROLLMENT_TOKEN"] = kToken;
  env["HOME"] = env.contains("HOME") ? env["HOME"] : node.state.root.path().string();
  const auto enrolled = kelvo_test::run_agent({"enroll"}, env);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const std::string first = node.stored().credential;

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 900);
  int landed = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    auto agent = node.start();
    // A round that finds the rotation already done has nothing left to cut.
    auto started = until_event(*agent, "credential-rotation-started", 8s);
    if (started) {
      ++landed;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    }
    agent->signal(SIGKILL);
    agent->wait(5s);
    const auto loaded = kelvo_agent::linux_state::load(node.state.state, node.state.context());
    ASSERT_TRUE(loaded.has_value())
        << kelvo_agent::linux_state::message(loaded.error()) << agent->transcript();
    if (!started) break;
  }
  EXPECT_GE(landed, 1);

  auto agent = node.start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "session-opened", 20s, &seen)) << agent->transcript();
  const bool done_before = node.stored().credential != first &&
                           node.stored().credential_state ==
                               kelvo_agent::identity::CredentialState::Active &&
                           std::find(seen.begin(), seen.end(), "credential-rotation-started") ==
                               seen.end();
  if (!done_before) {
    auto rotated = until_event(*agent, "credential-rotated", 40s, &seen);
    ASSERT_TRUE(rotated) << agent->transcript();
    EXPECT_EQ((*rotated)["credentialPrinted"], false);
    EXPECT_EQ((*rotated)["basis"], "half-life");
  }
  const auto current = node.stored();
  EXPECT_NE(current.credential, first);
  EXPECT_EQ(current.credential_state, kelvo_agent::identity::CredentialState::Active);

  // The hub only takes its active credential, so a call answered after the rotation proves the
  // bearer is the new one; wait for one made after the rotation.
  const auto before = node.hub.requests().size();
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  std::optional<std::string> later;
  while (!later && std::chrono::steady_clock::now() < deadline) {
    const auto requests = node.hub.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (auto bearer = bearer_of(requests[i])) later = bearer;
    }
    if (!later) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(later) << agent->transcript();
  EXPECT_EQ(*later, current.credential);
  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_EQ(agent->transcript().find("kelvo_device_v1_"), std::string::npos);
}

TEST(DaemonCredential, RotationSurvivesKillsAtAnyMoment) {
  Node node;
  rotation_survives_kills(node, 6);
}

std::optional<std::map<std::string, std::string>> keyring_session() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || std::getenv("KELVO_USER_BUS_NAMESPACE") == nullptr) return std::nullopt;
  std::map<std::string, std::string> extra{{"DBUS_SESSION_BUS_ADDRESS", bus}};
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME"}) {
    if (const char* value = std::getenv(name)) extra[name] = value;
  }
  return extra;
}

TEST(DaemonCredential, SecretServiceRotationSurvivesKillsAtAnyMoment) {
  const auto session = keyring_session();
  if (!session) GTEST_SKIP() << "no private keyring session at /run/user";
  Node node("secret-service", *session);
  rotation_survives_kills(node, 3);
}

}  // namespace
