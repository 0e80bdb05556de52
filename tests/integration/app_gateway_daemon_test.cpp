// The app gateway through the real executable: `run` against the fake hub over TLS, the
// connect flow over loopback HTTP, the owner's decisions on the control socket, `app-url`.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operations.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
#include "agent/doors/doors.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/control_status.hpp"
#include "support/crypto.hpp"
#include "support/daemon_events.hpp"
#include "support/digest.hpp"
#include "support/failing_stream.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/foreign_crowd.hpp"
#include "support/gateway_app.hpp"
#include "support/loopback_ports.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/stored_app_journal.hpp"
#include "support/time.hpp"
#include "support/trickled_body.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";

std::string credential_text() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

kelvo_agent::identity::IdentityRecord identity_record(
    std::string_view expires_at = "2099-01-01T00:00:00Z") {
  kelvo_agent::identity::IdentityRecord record;
  record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
  record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  record.node_id = *kelvo_support::Uuid::parse(kNodeId);
  record.credential = credential_text();
  record.credential_expires_at = std::string(expires_at);
  return record;
}

json::object parse_event(const std::string& line) {
  auto value = json::parse(line);
  EXPECT_TRUE(value.is_object()) << line;
  auto object = value.as_object();
  EXPECT_EQ(object["schemaVersion"], "kelvo.agent-contribution-daemon/1") << line;
  return object;
}

struct Daemon {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path journal_path = state_dir / "journal.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path run_dir = root.path() / "run";
  fs::path socket_path = run_dir / "control.sock";
  fs::path ca_path = root.path() / "ca.pem";

  explicit Daemon(std::string_view expires_at = "2099-01-01T00:00:00Z") {
    fs::create_directory(state_dir);
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(ca_path) << hub.ca_pem();
    kelvo_agent::linux_state::CustodyContext context;
    context.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
      return std::nullopt;
    };
    context.now = [] { return kelvo_support::Timestamp::now(); };
    if (!kelvo_agent::linux_state::store(state_path, identity_record(expires_at), context)) {
      throw std::runtime_error("cannot store the identity");
    }
  }

  std::map<std::string, std::string> env(bool with_socket = true) const {
    std::map<std::string, std::string> values{
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
        {"KELVO_AGENT_STATE_PATH", state_path.string()},
        {"KELVO_AGENT_JOURNAL_PATH", journal_path.string()},
        {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
        {"KELVO_TLS_CA_PATH", ca_path.string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_RUN_CYCLE_SECONDS", "15"},
        // The machine the beats describe, declared rather than sensed.
        {"KELVO_OS_VERSION", "Debian 12"},
        {"KELVO_MEMORY_BYTES", "17179869184"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    if (with_socket) values["KELVO_AGENT_CONTROL_SOCKET_PATH"] = socket_path.string();
    return values;
  }

  std::unique_ptr<RunningProcess> start(bool with_socket = true,
                                        std::map<std::string, std::string> extra = {},
                                        const std::string& input = {}) const {
    auto values = env(with_socket);
    for (auto& [name, value] : extra) values[name] = value;
    return std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"}, values,
                                            input);
  }
};

// Reads events until `name`; every line on the way must be an event record.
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
    auto value = json::parse(*line);
    if (!value.is_object() || !value.as_object().contains("event")) continue;  // outcome records
    auto event = parse_event(*line);
    const std::string event_name(event["event"].as_string());
    if (seen != nullptr) seen->push_back(event_name);
    if (event_name == name) return event;
  }
}

// SIGTERM, then the daemon's clean end.
void expect_clean_stop(RunningProcess& agent) {
  agent.signal(SIGTERM);
  EXPECT_TRUE(until_event(agent, "shutdown", 15s)) << agent.transcript();
  EXPECT_EQ(agent.wait(10s), 0);
}

void write_policy(const fs::path& path, std::string_view members) {
  std::ofstream(path) << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
                      << R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,)" << members
                      << "}";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

using kelvo_test::control_status;

using kelvo_test::call;
using kelvo_test::connect_app;
using kelvo_test::ConnectedApp;
using kelvo_test::control;
using kelvo_test::http_exchange;
using kelvo_test::Reply;

// The whole connect flow against `run`: hello answers the published nonce, the owner approves
// over the control socket, one poll delivers the token and no second one does; the token then
// authenticates nowhere but in memory, never on disk, in the status or in the events.
TEST(AppGatewayDaemon, ConnectApproveAndPollDeliverTheTokenOnce) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto discovery = json::parse(kelvo_test::read_file(daemon.run_dir / "app-gateway.json"));

  const auto hello = call(port, "GET", "/v1/app/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body.at("nonce"), discovery.at("nonce"));

  const auto url =
      kelvo_test::run_process(kAgent, std::vector<std::string>{kAgent, "app-url"},
                              std::map<std::string, std::string>{
                                  {"KELVO_AGENT_CONTROL_SOCKET_PATH", daemon.socket_path.string()},
                                  {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  EXPECT_EQ(url.status, 0) << url.err;
  EXPECT_EQ(url.out, "http://127.0.0.1:" + std::to_string(port) + "/v1\n");

  const auto asked =
      call(port, "POST", "/v1/app/connect", R"({"appName":"Notes","scopes":["jobs","llm"]})");
  ASSERT_EQ(asked.status, 200) << json::serialize(asked.body);
  EXPECT_EQ(asked.body.at("connect"), "pending");
  const std::string request_id(asked.body.at("requestId").as_string());
  const std::string secret(asked.body.at("pollSecret").as_string());
  const std::string poll_body =
      R"({"requestId":")" + request_id + R"(","pollSecret":")" + secret + R"("})";
  EXPECT_EQ(call(port, "POST", "/v1/app/connect/poll", poll_body).body.at("connect"), "pending");

  const auto pending = control_status(daemon.socket_path).at("apps").at("pending").as_array();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].at("state"), "pending");
  const auto approved = control(daemon.socket_path, "app-approve", {{"requestId", request_id}});
  ASSERT_EQ(approved.at("status"), "ok") << json::serialize(approved);
  const std::string token_id(approved.at("tokenId").as_string());
  EXPECT_TRUE(until_event(*agent, "app-connection-approved", 5s)) << agent->transcript();
  const auto again = control(daemon.socket_path, "app-approve", {{"requestId", request_id}});
  EXPECT_EQ(again.at("code"), "app_request_already_decided");
  EXPECT_EQ(control(daemon.socket_path, "app-approve", {{"requestId", "nope"}}).at("code"),
            "app_approve_requires_request_id");

  const auto delivered = call(port, "POST", "/v1/app/connect/poll", poll_body);
  ASSERT_EQ(delivered.status, 200) << json::serialize(delivered.body);
  EXPECT_EQ(delivered.body.at("connect"), "delivered");
  EXPECT_EQ(delivered.body.at("tokenId").as_string(), token_id);
  const std::string token(delivered.body.at("token").as_string());
  auto event = until_event(*agent, "app-token-delivered", 5s);
  ASSERT_TRUE(event) << agent->transcript();
  EXPECT_EQ((*event)["tokenId"].as_string(), token_id);
  EXPECT_EQ((*event)["appName"], "Notes");

  const auto second = call(port, "POST", "/v1/app/connect/poll", poll_body);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body.at("code"), "app_poll_refused");

  const auto status = control_status(daemon.socket_path);
  const auto connected = status.at("apps").at("connected").as_array();
  ASSERT_EQ(connected.size(), 1U);
  EXPECT_EQ(connected[0].at("tokenId").as_string(), token_id);
  const auto registry = kelvo_test::read_file(daemon.state_dir / "app-tokens.json");
  EXPECT_NE(registry.find(token_id), std::string::npos);
  const auto pepper = kelvo_test::read_file(daemon.state_dir / "app-token-pepper");
  const auto secret_part = token.substr(token.find('.') + 1);
  for (const auto& [name, text] :
       std::map<std::string, std::string>{{"registry", registry},
                                          {"status", json::serialize(status)},
                                          {"events", agent->transcript()}}) {
    EXPECT_EQ(text.find(secret_part), std::string::npos) << name;
    EXPECT_EQ(text.find(secret), std::string::npos) << name;
    EXPECT_EQ(text.find(pepper.substr(0, 64)), std::string::npos) << name;
  }

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

using kelvo_test::sha256_text;

// A connected app's native routes that need no job submission: uploads answer local digests
// and a module past 16 MiB is refused before a byte of it is read; the Theater routes answer
// from the owner's store with no broker running; the owner sets a knowledge grant.
TEST(AppGatewayDaemon, UploadsTheaterAndKnowledgeThroughTheRunningDaemon) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  const std::string receipt = R"({"schemaVersion":"kelvo.contracts/1","digest":"x","sizeBytes":1})";
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/workload-modules",
                     .status = 201,
                     .body = receipt});
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/artifacts",
                     .status = 409,
                     .body = R"({"code":"artifact_digest_conflict"})"});
  auto agent = daemon.start(true, {{"XDG_DATA_HOME", (daemon.root.path() / "data").string()}});
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto maker = connect_app(port, daemon.socket_path, "Maker", R"(["jobs","llm","tools"])");
  const std::string& token_id = maker.token_id;
  const std::string bearer = maker.bearer();

  const std::string module("\0asm\x01\0\0\0", 8);
  const auto uploaded = call(port, "PUT", "/v1/app/module", module, bearer);
  ASSERT_EQ(uploaded.status, 200) << json::serialize(uploaded.body);
  EXPECT_EQ(uploaded.body.at("digest").as_string(), sha256_text(module));
  const auto artifact = call(port, "PUT", "/v1/app/artifact", "hello", bearer);
  ASSERT_EQ(artifact.status, 200) << json::serialize(artifact.body);
  EXPECT_EQ(artifact.body.at("digest").as_string(), sha256_text("hello"));
  EXPECT_EQ(artifact.body.at("sizeBytes"), 5);
  EXPECT_EQ(call(port, "POST", "/v1/app/module", module, bearer).body.at("code"),
            "app_method_not_allowed");
  EXPECT_EQ(call(port, "PUT", "/v1/app/module", module).body.at("code"), "app_token_required");

  // The head alone: the refusal comes without the body ever being sent.
  const auto huge =
      http_exchange(port, "PUT /v1/app/module HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n" + bearer + "Content-Length: 16777217\r\n\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << huge;
  EXPECT_NE(huge.find("16777217 bytes exceeds the 16777216-byte bound"), std::string::npos);
  std::size_t posted = 0;
  for (const auto& seen : daemon.hub.requests()) {
    if (seen.path == "/v1/agent/consume/workload-modules") ++posted;
  }
  EXPECT_EQ(posted, 1U);

  const auto capabilities = call(port, "GET", "/v1/app/theater/capabilities", {}, bearer);
  ASSERT_EQ(capabilities.status, 200) << json::serialize(capabilities.body);
  EXPECT_EQ(capabilities.body.at("capabilities").at("policyState"), "missing");
  const auto handoff = call(port, "GET", "/v1/app/theater/handoff/x", {}, bearer);
  EXPECT_EQ(handoff.status, 403);
  EXPECT_EQ(handoff.body.at("code"), "theater_gateway_disabled");
  EXPECT_EQ(call(port, "GET", "/v1/app/theater/media/a", {}, bearer).body.at("code"),
            "theater_media_unavailable");
  const auto polled = call(port, "GET", "/v1/app/tools/calls?wait=1", {}, bearer);
  EXPECT_EQ(polled.status, 200) << json::serialize(polled.body);
  EXPECT_EQ(polled.body.at("calls"), json::array{});

  const auto granted =
      control(daemon.socket_path, "app-knowledge-set", {{"tokenId", token_id}, {"mode", "all"}});
  ASSERT_EQ(granted.at("status"), "ok") << json::serialize(granted);
  auto event = until_event(*agent, "app-knowledge-set", 5s);
  ASSERT_TRUE(event) << agent->transcript();
  EXPECT_EQ((*event)["mode"], "all");
  EXPECT_EQ((*event)["collections"], 0);
  const auto rows = control_status(daemon.socket_path).at("apps").at("connected").as_array();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].at("knowledge").at("mode"), "all");
  EXPECT_TRUE(fs::exists(daemon.state_dir / "app-knowledge.json"));

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

// A client of a public model API presents its own key: the first use opens one consent ask with
// the key's hint, the owner's approval lets it in, and revoking and forgetting follow the owner.
TEST(AppGatewayDaemon, PresentedKeyAsksOnceAndFollowsTheOwnersDecisions) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const std::string key = "local-key-abcdef";

  const auto too_short =
      call(port, "GET", "/v1/models", {}, "Authorization: Bearer 123456789012345\r\n");
  EXPECT_EQ(too_short.status, 401);
  EXPECT_EQ(too_short.body.at("code"), "app_bearer_too_short");
  for (int i = 0; i < 2; ++i) {
    const auto asked = call(port, "GET", "/v1/models", {}, "X-Api-Key: " + key + "\r\n");
    EXPECT_EQ(asked.status, 401);
    EXPECT_EQ(asked.body.at("code"), "app_consent_pending");
  }
  const auto pending = control_status(daemon.socket_path).at("apps").at("pending").as_array();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].at("keyHint"),
            "lo\xe2\x80\xa6"
            "ef (16 characters)");
  const std::string request_id(pending[0].at("requestId").as_string());
  const auto approved = control(daemon.socket_path, "app-approve", {{"requestId", request_id}});
  ASSERT_EQ(approved.at("status"), "ok") << json::serialize(approved);
  const std::string token_id(approved.at("tokenId").as_string());

  // Let in: the hub's listing comes back in the OpenAI shape (an unscripted hub refuses it).
  const auto allowed = call(port, "GET", "/v1/models", {}, "Authorization: Bearer " + key + "\r\n");
  EXPECT_EQ(allowed.body.at("error").at("code"), "not_found");
  EXPECT_EQ(control(daemon.socket_path, "app-forget", {{"tokenId", token_id}}).at("code"),
            "app_forget_only_revoked_presented");
  EXPECT_EQ(control(daemon.socket_path, "app-revoke", {{"tokenId", token_id}}).at("revoked"), true);
  const auto revoked = call(port, "GET", "/v1/models", {}, "X-Api-Key: " + key + "\r\n");
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(revoked.body.at("code"), "app_presented_key_revoked");
  EXPECT_EQ(control(daemon.socket_path, "app-forget", {{"tokenId", token_id}}).at("forgotten"),
            true);
  EXPECT_EQ(call(port, "GET", "/v1/models", {}, "X-Api-Key: " + key + "\r\n").body.at("code"),
            "app_consent_pending");

  const auto registry = kelvo_test::read_file(daemon.state_dir / "app-tokens.json");
  EXPECT_EQ(registry.find(key), std::string::npos);
  EXPECT_EQ(agent->transcript().find(key), std::string::npos);
  EXPECT_EQ(json::serialize(control_status(daemon.socket_path)).find(key), std::string::npos);

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

std::string gateway_answer_head(std::uint16_t port, const std::string& path,
                                const std::string& headers) {
  const auto answer =
      http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n" + headers + "\r\n");
  return answer.substr(0, answer.find("\r\n\r\n"));
}

// The model list and the collections view ask the hub afresh on every request, through the
// real daemon and the fake hub over TLS; a hub limit reaches the client and the owner's status.
TEST(AppGatewayDaemon, ModelsAndCollectionsAskTheHubAfresh) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();

  const std::string bearer =
      connect_app(port, daemon.socket_path, "Notes", R"(["llm","jobs"])").bearer();

  const std::string tag =
      R"("schemaVersion":"kelvo.contracts/1","poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa","generatedAt":"t")";
  daemon.hub.script({.method = "GET",
                     .path = "/v1/agent/consume/models",
                     .status = 200,
                     .body = "{" + tag +
                             R"(,"candidateCount":3,"fitBasis":"f","trustBasis":"b",)"
                             R"("models":[{"digest":"sha256:a","kind":"chat","name":"A"},)"
                             R"({"digest":"sha256:e","kind":"embedding"}],)"
                             R"("notInstalled":[{"digest":"sha256:c","displayName":"C"}],)"
                             R"("autoAlias":{"enabled":true,"pinnedDigest":"sha256:a"}})"});
  const auto models = call(port, "GET", "/v1/models", {}, bearer);
  ASSERT_EQ(models.status, 200) << json::serialize(models.body);
  const auto& data = models.body.at("data").as_array();
  ASSERT_EQ(data.size(), 2U);
  EXPECT_EQ(data[0].at("id"), "sha256:a");
  EXPECT_EQ(data[1].at("name"), "C");
  EXPECT_EQ(models.body.at("kelvo").at("autoAlias").at("pinnedDigest"), "sha256:a");

  const std::string collection = "11111111-2222-4333-8444-555555555555";
  daemon.hub.script({.method = "GET",
                     .path = "/v1/agent/consume/collections",
                     .status = 200,
                     .body = "{" + tag + R"(,"trustBasis":"b","collections":[{"collectionId":")" +
                             collection +
                             R"(","name":"n","embedderDigest":"e","chunkerDigest":"c",)"
                             R"("dimensions":4,"state":"ready","createdAt":"t","sources":[]}]})"});
  const auto collections = call(port, "GET", "/v1/app/collections", {}, bearer);
  ASSERT_EQ(collections.status, 200) << json::serialize(collections.body);
  // No knowledge grant is kept for this token, so it may read none of them.
  EXPECT_TRUE(collections.body.at("collections").as_array().empty());
  EXPECT_EQ(collections.body.at("status"), "ok");
  const auto hub_calls = [&](std::string_view path) {
    return std::ranges::count_if(daemon.hub.requests(),
                                 [&](const kelvo_test::HubRequest& r) { return r.path == path; });
  };
  EXPECT_EQ(call(port, "GET", "/v1/models", {}, bearer).status, 200);
  EXPECT_EQ(hub_calls("/v1/agent/consume/models"), 2);
  EXPECT_EQ(hub_calls("/v1/agent/consume/collections"), 1);

  const std::string limit = R"({"code":"consume_rate_limited","retryAfterSeconds":9})";
  daemon.hub.script(
      {.method = "GET", .path = "/v1/agent/consume/models", .status = 429, .body = limit});
  daemon.hub.script(
      {.method = "GET", .path = "/v1/agent/consume/collections", .status = 429, .body = limit});
  const auto limited = call(port, "GET", "/v1/models", {}, bearer);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body.at("error").at("type"), "rate_limit_error");
  EXPECT_EQ(limited.body.at("error").at("kelvo").at("retryAfterSeconds"), 9);
  EXPECT_NE(gateway_answer_head(port, "/v1/models", bearer).find("\r\nretry-after: 9"),
            std::string::npos);
  const auto native = call(port, "GET", "/v1/app/collections", {}, bearer);
  EXPECT_EQ(native.status, 429);
  EXPECT_EQ(native.body.at("code"), "consume_rate_limited");
  EXPECT_EQ(native.body.at("retryAfterSeconds"), 9);
  // Uploads are not noted: a hub limit on one reaches the app and leaves the count alone.
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/workload-modules",
                     .status = 429,
                     .body = limit});
  EXPECT_EQ(call(port, "PUT", "/v1/app/module", "m", bearer).status, 429);
  const auto connected = control_status(daemon.socket_path).at("apps").at("connected").as_array();
  ASSERT_EQ(connected.size(), 1U);
  EXPECT_EQ(connected[0].at("limitedCalls"), 3);
  EXPECT_TRUE(connected[0].at("lastLimitedAt").is_string());

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

// An app offers its tools through the running daemon; the owner's revocation drops them and
// ends the poll the app left waiting at once.
TEST(AppGatewayDaemon, ToolOfferAndRevocationThroughTheRunningDaemon) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto notes = connect_app(port, daemon.socket_path, "Notes", R"(["tools"])");
  const auto other = connect_app(port, daemon.socket_path, "Other", R"(["tools"])");
  const std::string& token_id = notes.token_id;
  const std::string bearer = notes.bearer();
  const std::string tool =
      R"({"name":"search","description":"Finds notes","timeoutSeconds":30,)"
      R"("inputSchema":{"type":"object","properties":{"q":{"type":"string"}},"additionalProperties":false}})";

  const auto offered =
      call(port, "POST", "/v1/app/tools/offer", R"({"tools":[)" + tool + "]}", bearer);
  ASSERT_EQ(offered.status, 200) << json::serialize(offered.body);
  EXPECT_EQ(offered.body.at("tools"), 1);
  EXPECT_EQ(offered.body.at("grantsDropped"), 0);
  auto event = until_event(*agent, "tool-app-offered", 5s);
  ASSERT_TRUE(event) << agent->transcript();
  EXPECT_EQ((*event)["appName"], "Notes");
  EXPECT_EQ((*event)["tokenId"].as_string(), token_id);
  const auto offers_path = daemon.state_dir / "tools" / "app-offers.json";
  EXPECT_NE(kelvo_test::read_file(offers_path).find(R"("name":"search")"), std::string::npos);

  struct Case {
    std::string body, headers;
    int status;
    std::string code;
  };
  const std::vector<Case> refusals{
      {R"({"tools":[)" + tool + "]}", other.bearer(), 409, "tool_name_taken"},
      {"{", bearer, 400, "app_body_not_json"},
      {R"({"tools":"search"})", bearer, 400, "app_body_invalid"},
      {R"({"tools":[{"name":"x"}]})", bearer, 400, "app_tool_invalid"},
      {R"({"tools":[]})", "", 401, "app_token_required"},
  };
  for (const auto& c : refusals) {
    const auto reply = call(port, "POST", "/v1/app/tools/offer", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.body << json::serialize(reply.body);
    EXPECT_EQ(std::string(reply.body.at("code").as_string()), c.code) << c.body;
  }

  Reply polled;
  std::chrono::steady_clock::time_point ended;
  std::thread poller([&] {
    // A probe below may hold the app's one poll for a moment; then this one asks again.
    do {
      polled = call(port, "GET", "/v1/app/tools/calls?wait=20", {}, bearer);
    } while (polled.status == 409);
    ended = std::chrono::steady_clock::now();
  });
  // The poll waits once another of the same app is turned away.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = call(port, "GET", "/v1/app/tools/calls?wait=1", {}, bearer).status == 409;
  }
  EXPECT_TRUE(waiting);
  const auto revoking = std::chrono::steady_clock::now();
  const auto revoked = control(daemon.socket_path, "app-revoke", {{"tokenId", token_id}});
  poller.join();
  EXPECT_EQ(revoked.at("revoked"), true) << json::serialize(revoked);
  EXPECT_LT(ended - revoking, 10s);
  EXPECT_EQ(polled.status, 403) << json::serialize(polled.body);
  EXPECT_EQ(polled.body.at("code"), "app_token_revoked");
  event = until_event(*agent, "app-connection-revoked", 5s);
  ASSERT_TRUE(event) << agent->transcript();
  EXPECT_EQ((*event)["appName"], "Notes");
  EXPECT_EQ(kelvo_test::read_file(offers_path).find(R"("name":"search")"), std::string::npos);

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

// The daemon holds the app-operation journal: an approval records the token there before the
// app can have it, a revocation withdraws it, and local decommission waits for the daemon.
// An app whose tool-call poll is waiting and that then leaves gives back its poll at once: the
// app's next poll is let in within seconds, not turned away until the first one's 20 s are out.
TEST(AppGatewayDaemon, AToolCallPollWhoseAppLeftGivesBackItsPlace) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto notes = connect_app(port, daemon.socket_path, "Notes", R"(["tools"])");
  const std::string bearer = notes.bearer();
  const int fd = kelvo_test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /v1/app/tools/calls?wait=20 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\n" + bearer + "\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Unanswered for 2 s, the poll is waiting: a poll turned away is answered at once.
  pollfd answered{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&answered, 1, 2000), 0) << "the first poll was answered at once";
  EXPECT_EQ(call(port, "GET", "/v1/app/tools/calls?wait=1", {}, bearer).status, 409)
      << "the app's waiting poll did not hold its place";
  ::close(fd);
  const auto left = std::chrono::steady_clock::now();
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - left < 10s) {
    admitted = call(port, "GET", "/v1/app/tools/calls?wait=1", {}, bearer).status == 200;
  }
  EXPECT_TRUE(admitted) << "the poll of an app that had left kept its place";
  expect_clean_stop(*agent);
}

TEST(AppGatewayDaemon, TheJournalTracksApprovedTokensAndOutlivesOnlyTheDaemon) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto asked =
      call(port, "POST", "/v1/app/connect", R"({"appName":"Notes","scopes":["jobs"]})");
  ASSERT_EQ(asked.status, 200) << json::serialize(asked.body);
  const std::string request_id(asked.body.at("requestId").as_string());
  const std::string secret(asked.body.at("pollSecret").as_string());
  const auto approved = control(daemon.socket_path, "app-approve", {{"requestId", request_id}});
  ASSERT_EQ(approved.at("status"), "ok") << json::serialize(approved);
  const std::string token_id(approved.at("tokenId").as_string());
  // The token is stored, and so tracked, when the app picks it up.
  const auto delivered =
      call(port, "POST", "/v1/app/connect/poll",
           R"({"requestId":")" + request_id + R"(","pollSecret":")" + secret + R"("})");
  ASSERT_EQ(delivered.body.at("connect"), "delivered") << json::serialize(delivered.body);

  const fs::path dir = daemon.state_dir / "app-operations";
  const fs::path journal = dir / "operations.json";
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(journal).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto node = *kelvo_support::Uuid::parse(kNodeId);
  const auto rules = kelvo_agent::app_operations::job_group_rules();
  auto stored =
      kelvo_agent::app_operations::decode_journal(kelvo_test::read_file(journal), node, *rules);
  ASSERT_TRUE(stored.has_value()) << kelvo_test::read_file(journal);
  ASSERT_EQ(stored->tokens.size(), 1U);
  EXPECT_EQ(stored->tokens[0].token_id.to_string(), token_id);

  const auto revoked = control(daemon.socket_path, "app-revoke", {{"tokenId", token_id}});
  EXPECT_EQ(revoked.at("revoked"), true) << json::serialize(revoked);
  EXPECT_EQ(revoked.at("cancellationPending"), false);
  stored =
      kelvo_agent::app_operations::decode_journal(kelvo_test::read_file(journal), node, *rules);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->tokens.empty());

  auto decommission_env = daemon.env(false);
  decommission_env["KELVO_DECOMMISSION_CONFIRM_NODE_ID"] = std::string(kNodeId);
  decommission_env["KELVO_CONFIRMED_REVOKED_NODE_ID"] = std::string(kNodeId);
  decommission_env["KELVO_ALLOW_LOCAL_DECOMMISSION"] = "1";
  decommission_env["KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD"] = "1";
  // The running daemon holds the node's state, so the removal refuses before it touches the
  // journal.
  const auto refused = kelvo_test::run_process(
      kAgent, std::vector<std::string>{kAgent, "decommission-local-state"}, decommission_env);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("is held by a daemon (pid "), std::string::npos)
      << refused.out << refused.err;
  EXPECT_TRUE(fs::exists(journal));

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  const auto finished = kelvo_test::run_process(
      kAgent, std::vector<std::string>{kAgent, "decommission-local-state"}, decommission_env);
  EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(daemon.state_dir / "app-operations-retirement.json"));
}

// The hub's status of the one-shard group an app's submission answered with: its shard
// accepted, its output the bytes of `output`.
void answer_one_shard_group(const kelvo_test::FakeHub& hub, const json::object& submitted,
                            const std::string& output) {
  const std::string group(submitted.at("groupId").as_string());
  hub.script({.method = "GET",
              .path = "/v1/agent/consume/job-groups/" + group,
              .status = 200,
              .body = json::serialize(json::object{
                  {"schemaVersion", "kelvo.contracts/1"},
                  {"groupId", group},
                  {"workloadId", submitted.at("workloadId")},
                  {"shardCount", 1},
                  {"maxAttempts", 3},
                  {"priority", 0},
                  {"phase", "complete"},
                  {"acceptedShards", 1},
                  {"terminalShards", 1},
                  {"submittedShards", 1},
                  {"shards", json::array{json::object{{"shardIndex", 0},
                                                      {"jobId", submitted.at("jobIds").at(0)},
                                                      {"state", "accepted"},
                                                      {"outputDigest", output}}}}})});
}

// A job group submitted through the running daemon: a repeated Idempotency-Key answers the same
// operation and the hub holds one group for it; the owner's group status and a shard's raw
// output with its digest; a DELETE answers 202 while the hub's cancel is pending.
TEST(AppGatewayDaemon, JobsSubmitOncePerKeyAndFollowTheOwner) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.app_submission(
      {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto asked =
      call(port, "POST", "/v1/app/connect", R"({"appName":"Render","scopes":["jobs"]})");
  const std::string request_id(asked.body.at("requestId").as_string());
  ASSERT_EQ(control(daemon.socket_path, "app-approve", {{"requestId", request_id}}).at("status"),
            "ok");
  const auto delivered = call(port, "POST", "/v1/app/connect/poll",
                              R"({"requestId":")" + request_id + R"(","pollSecret":")" +
                                  std::string(asked.body.at("pollSecret").as_string()) + R"("})");
  const std::string bearer =
      "Authorization: Bearer " + std::string(delivered.body.at("token").as_string()) + "\r\n";

  const std::string input = sha256_text("hello");
  const std::string body = R"({"moduleDigest":")" + sha256_text("module") +
                           R"(","inputs":[{"digest":")" + input + R"(","sizeBytes":5}]})";
  const std::string keyed = bearer + "Idempotency-Key: render-batch-000001\r\n";
  const auto first = call(port, "POST", "/v1/app/jobs/submit", body, keyed);
  ASSERT_EQ(first.status, 200) << json::serialize(first.body) << agent->transcript();
  EXPECT_EQ(first.body.at("operation").at("phase"), "active");
  const auto again = call(port, "POST", "/v1/app/jobs/submit", body, keyed);
  ASSERT_EQ(again.status, 200) << json::serialize(again.body);
  EXPECT_EQ(again.body.at("operation").at("operationId"),
            first.body.at("operation").at("operationId"));
  EXPECT_EQ(again.body.at("groupId"), first.body.at("groupId"));
  const auto held = daemon.hub.app_submission_state();
  EXPECT_EQ(held.at("groups").as_object().size(), 1U);
  for (const auto& [key, posts] : held.at("posts").as_object()) {
    EXPECT_EQ(key.size(), 116U);
    EXPECT_EQ(posts, 1) << key;
  }

  const std::string group(first.body.at("groupId").as_string());
  const std::string job(first.body.at("jobIds").at(0).as_string());
  answer_one_shard_group(daemon.hub, first.body, input);
  daemon.hub.script({.method = "GET",
                     .path = "/v1/agent/consume/jobs/" + job + "/output",
                     .status = 200,
                     .body = json::serialize(json::object{{"schemaVersion", "kelvo.contracts/1"},
                                                          {"jobId", job},
                                                          {"digest", input},
                                                          {"sizeBytes", 5},
                                                          {"outputBase64", "aGVsbG8="}})});
  const auto status = call(port, "GET", "/v1/app/jobs/" + group, {}, bearer);
  ASSERT_EQ(status.status, 200) << json::serialize(status.body);
  EXPECT_EQ(status.body.at("acceptedShards"), 1);
  const auto raw =
      http_exchange(port, "GET /v1/app/jobs/" + group + "/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\n" + bearer + "\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw;
  EXPECT_NE(raw.find("x-kelvo-output-digest: " + input), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nhello")) << raw;

  const std::string operation(first.body.at("operation").at("operationId").as_string());
  const auto cancelled = call(port, "DELETE", "/v1/app/operations/" + operation, {}, bearer);
  EXPECT_EQ(cancelled.status, 202) << json::serialize(cancelled.body);
  EXPECT_EQ(cancelled.body.at("operation").at("cancellationPending"), true);

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

// The native chat through `run`: a sealed run started once per key, read slice by slice from
// any offset with the sealed frames opened here, and the body, custody, key and job refusals.
TEST(AppGatewayDaemon, NativeChatStartsOncePerKeyAndPollsTheOpenedAnswer) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  const std::string digest = "sha256:" + std::string(64, 'c');
  const std::string answer = "A native answer, opened on this machine only.";
  const std::string prompt = "say something native";
  daemon.hub.serving(
      {{"runners", json::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
       {"nodes", json::array{json::object{}}},
       {"chatDigest", digest},
       {"answer", answer},
       {"chunks", 3},
       {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Chatter", R"(["llm"])");
  const auto run_posts = [&daemon] {
    std::size_t posts = 0;
    for (const auto& request : daemon.hub.requests()) {
      if (request.method == "POST" && request.path == "/v1/agent/consume/llm-runs") ++posts;
    }
    return posts;
  };

  const std::string body = R"({"modelDigest":")" + digest + R"(","prompt":")" + prompt + R"("})";
  const std::string keyed = app.bearer() + "Idempotency-Key: native-chat-000001\r\n";
  const auto first = call(port, "POST", "/v1/app/llm/chat", body, keyed);
  ASSERT_EQ(first.status, 200) << json::serialize(first.body) << agent->transcript();
  EXPECT_EQ(first.body.at("operation").at("phase"), "active");
  EXPECT_EQ(first.body.at("promptCustody"), "sealed");
  const std::string job(first.body.at("jobId").as_string());
  const auto again = call(port, "POST", "/v1/app/llm/chat", body, keyed);
  ASSERT_EQ(again.status, 200) << json::serialize(again.body);
  EXPECT_EQ(again.body.at("operation").at("operationId"),
            first.body.at("operation").at("operationId"));
  EXPECT_EQ(again.body.at("jobId"), first.body.at("jobId"));
  EXPECT_EQ(run_posts(), 1U);

  // The app polls on from what it has read until the run says done.
  std::string text;
  bool done = false;
  for (int polls = 0; polls < 50 && !done; ++polls) {
    const auto polled =
        call(port, "GET", "/v1/app/llm/chat/" + job + "?after=" + std::to_string(text.size()), {},
             app.bearer());
    ASSERT_EQ(polled.status, 200) << json::serialize(polled.body);
    EXPECT_EQ(polled.body.at("status"), "ok");
    EXPECT_EQ(polled.body.at("jobId"), json::value(job));
    text += std::string(polled.body.at("appended").as_string());
    done = polled.body.at("done").as_bool();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(text, answer);
  // The first "after" that holds a number wins; a bad one is skipped; none reads from 0.
  struct Offset {
    std::string query;
    std::size_t from;
  };
  for (const Offset& offset : {Offset{"?after=abc&after=12", 12}, Offset{"?after=+5", 5},
                               Offset{"?after=-1", 0}, Offset{"", 0}}) {
    const auto polled =
        call(port, "GET", "/v1/app/llm/chat/{" + job + "}" + offset.query, {}, app.bearer());
    ASSERT_EQ(polled.status, 200) << offset.query << json::serialize(polled.body);
    EXPECT_EQ(polled.body.at("appended"), json::value(answer.substr(offset.from))) << offset.query;
  }
  // Sealed both ways: the hub carried neither the prompt nor the answer.
  std::string wire;
  for (const auto& request : daemon.hub.requests()) wire += request.path + request.body;
  EXPECT_EQ(wire.find(prompt), std::string::npos);
  EXPECT_EQ(wire.find(answer), std::string::npos);

  struct Refused {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  const std::string chat = "/v1/app/llm/chat";
  const auto with = [&digest](const std::string& members) {
    return R"({"modelDigest":")" + digest + R"(",)" + members + "}";
  };
  const std::vector<Refused> rows = {
      {"POST", chat, "{", 400, "app_body_not_json"},
      {"POST", chat, R"({"model":")" + digest + R"(","prompt":"q"})", 400, "app_chat_body_invalid"},
      {"POST", chat, with(R"("prompt":"q","prompt":"q")"), 400, "app_chat_body_invalid"},
      {"POST", chat, with(R"("prompt":"q","maxTokens":-1)"), 400, "app_chat_body_invalid"},
      {"POST", chat, with(R"("prompt":"q","maxTokens":0)"), 400, "app_chat_body_invalid"},
      {"POST", chat, R"({"modelDigest":"sha256:abc","prompt":"q"})", 400, "app_chat_body_invalid"},
      {"POST", chat, with(R"("prompt":"")"), 400, "consume_prompt_size_invalid"},
      {"POST", chat, with(R"("prompt":")" + std::string(65'537, 'a') + R"(")"), 400,
       "consume_prompt_size_invalid"},
      {"POST", chat, with(R"("prompt":"q","promptCustody":"open")"), 409, "prompt_custody_unknown"},
      {"POST", chat, with(R"("prompt":"q","idempotencyKey":"short")"), 400,
       "app_idempotency_key_invalid"},
      // The same key with another prompt is another intent.
      {"POST", chat, with(R"("prompt":"q","idempotencyKey":"native-chat-000001")"), 409,
       "app_operation_idempotency_conflict"},
      {"GET", chat + "/not-a-job", "", 400, "app_job_id_invalid"},
      {"GET", chat + "/" + std::string(kNodeId), "", 404, "app_operation_unknown"},
  };
  for (const Refused& row : rows) {
    const auto refused = call(port, row.method, row.path, row.body, app.bearer());
    EXPECT_EQ(refused.status, row.status)
        << row.body.substr(0, 80) << json::serialize(refused.body);
    const auto* code = refused.body.if_contains("code");
    EXPECT_TRUE(code != nullptr && *code == json::value(row.code)) << row.body.substr(0, 80);
  }
  // A token without "llm" never reaches the route.
  const auto jobs_only = connect_app(port, daemon.socket_path, "Batch", R"(["jobs"])");
  const auto scoped = call(port, "POST", chat, body, jobs_only.bearer());
  EXPECT_EQ(scoped.status, 403) << json::serialize(scoped.body);
  EXPECT_EQ(run_posts(), 1U);

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

// The journal as the daemon stored it, with chat and embedding requests read by their own rules.
std::optional<kelvo_agent::app_operations::Journal> stored_journal(const Daemon& daemon) {
  return kelvo_test::stored_app_journal(daemon.state_dir, *kelvo_support::Uuid::parse(kNodeId));
}

// The hub refuses a job group that names an input it never received, before it acts: the app
// hears the hub's code at once, the journal holds the operation as refused, and a repeat under
// the same key answers the same refusal without a second post. The group the hub then takes is
// answered as ever.
TEST(AppGatewayDaemon, AJobGroupTheHubRefusesEndsRefusedAtOnce) {
  namespace ops = kelvo_agent::app_operations;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.app_submission(
      {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
       {"refuse",
        {{"job-groups",
          {{"count", 2},
           {"status", 422},
           {"code", "job_group_input_unknown"},
           {"cause", "no artifact was uploaded under the shard's digest"}}}}}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Render", R"(["jobs"])");
  const std::string body = R"({"moduleDigest":")" + sha256_text("module") +
                           R"(","inputs":[{"digest":")" + sha256_text("never uploaded") +
                           R"(","sizeBytes":14}]})";

  const auto keyless = call(port, "POST", "/v1/app/jobs/submit", body, app.bearer());
  EXPECT_EQ(keyless.status, 409) << json::serialize(keyless.body) << agent->transcript();
  EXPECT_EQ(keyless.body.at("code"), "job_group_input_unknown");
  const std::string keyed = app.bearer() + "Idempotency-Key: refused-batch-00001\r\n";
  for (int round = 0; round < 2; ++round) {
    const auto refused = call(port, "POST", "/v1/app/jobs/submit", body, keyed);
    EXPECT_EQ(refused.status, 409) << json::serialize(refused.body);
    EXPECT_EQ(refused.body.at("code"), "job_group_input_unknown");
  }
  const auto held = daemon.hub.app_submission_state();
  EXPECT_TRUE(held.at("groups").as_object().empty());
  std::size_t posts = 0;
  for (const auto& [key, count] : held.at("posts").as_object())
    posts += count.to_number<std::size_t>();
  EXPECT_EQ(posts, 2U);

  auto stored = stored_journal(daemon);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->operations.size(), 2U);
  for (const auto& op : stored->operations) {
    const auto viewed = ops::view(op);
    EXPECT_EQ(viewed.outcome, ops::TerminalOutcome::Refused);
    EXPECT_EQ(viewed.refusal_code, "job_group_input_unknown");
  }
  const auto accepted = call(port, "POST", "/v1/app/jobs/submit", body, app.bearer());
  EXPECT_EQ(accepted.status, 200) << json::serialize(accepted.body);
  EXPECT_EQ(accepted.body.at("operation").at("phase"), "active");

  expect_clean_stop(*agent);
}

// Posts whose answers are lost leave their operations pending: the native route answers 202 with
// the operation, the compatible routes their pending answers, until the reconciler learns from
// the hub what became of each. The settled chat is then looked up by its job id.
TEST(AppGatewayDaemon, LostAnswersArePendingUntilTheReconcilerSettlesThem) {
  namespace ops = kelvo_agent::app_operations;
  namespace runner = kelvo_agent_core::runner;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  const std::string pool = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  const std::string chat_digest = "sha256:" + std::string(64, 'c');
  daemon.hub.serving({{"runners", json::array{runner::llm_generate_runner_digest(),
                                              runner::embed_serve_runner_digest()}},
                      {"nodes", json::array{json::object{}}},
                      {"chatDigest", chat_digest},
                      {"embeddingDigest", "sha256:" + std::string(64, 'e')},
                      {"dimensions", 4},
                      {"poolId", pool}});
  daemon.hub.app_submission({{"runnerDigest", runner::wasm_batch_runner_digest()},
                             {"llmRunnerDigest", runner::llm_generate_runner_digest()},
                             {"embedRunnerDigest", runner::embed_serve_runner_digest()},
                             {"poolId", pool},
                             {"dimensions", 4},
                             {"settle", true},
                             {"lose", {{"job-groups", 1}, {"llm-runs", 2}, {"embeddings", 1}}}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Mixed", R"(["jobs","llm"])");
  const std::string readable = R"("kelvo":{"promptCustody":"hub-readable"})";

  const auto group =
      call(port, "POST", "/v1/app/jobs/submit",
           R"({"moduleDigest":")" + sha256_text("module") + R"(","inputs":[{"digest":")" +
               sha256_text("input") + R"(","sizeBytes":5}]})",
           app.bearer());
  ASSERT_EQ(group.status, 202) << json::serialize(group.body) << agent->transcript();
  EXPECT_EQ(group.body.at("operation").at("phase"), "submitting");
  EXPECT_FALSE(group.body.contains("groupId"));

  const auto chat =
      call(port, "POST", "/v1/chat/completions",
           R"({"model":"chat","messages":[{"role":"user","content":"tides?"}],)" + readable + "}",
           app.bearer());
  // The provider-shaped routes answer a pending submission as an error their clients raise.
  ASSERT_EQ(chat.status, 503) << json::serialize(chat.body) << agent->transcript();
  EXPECT_EQ(chat.body.at("error").at("code"), "app_operation_pending");
  EXPECT_EQ(chat.body.at("kelvo").at("submissionPending"), true);
  EXPECT_TRUE(chat.body.at("kelvo").at("jobId").is_null());

  const auto message = call(port, "POST", "/v1/messages",
                            R"({"model":"chat","max_tokens":64,)"
                            R"("messages":[{"role":"user","content":"tides?"}],)" +
                                readable + "}",
                            "x-api-key: " + app.token + "\r\n");
  ASSERT_EQ(message.status, 503) << json::serialize(message.body);
  EXPECT_EQ(message.body.at("type"), "error");
  EXPECT_EQ(message.body.at("kelvo").at("code"), "app_operation_pending");

  const auto embedding =
      call(port, "POST", "/v1/embeddings", R"({"model":"embed","input":"tides",)" + readable + "}",
           app.bearer());
  ASSERT_EQ(embedding.status, 503) << json::serialize(embedding.body) << agent->transcript();
  EXPECT_EQ(embedding.body.at("error").at("code"), "app_operation_pending");

  // Each lost post woke the reconciler, which finds the hub's work under the operation's key.
  const auto settled = [&] {
    auto stored = stored_journal(daemon);
    if (!stored || stored->operations.size() != 4) return false;
    return std::ranges::all_of(stored->operations, [](const ops::OperationRecord& op) {
      return ops::view(op).outcome == ops::TerminalOutcome::Completed;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) agent->next_line(100ms);
  ASSERT_TRUE(settled()) << agent->transcript();
  const std::string chat_operation(chat.body.at("kelvo").at("operationId").as_string());
  const auto viewed = call(port, "GET", "/v1/app/operations/" + chat_operation, {}, app.bearer());
  ASSERT_EQ(viewed.status, 200) << json::serialize(viewed.body);
  EXPECT_EQ(viewed.body.at("operation").at("outcome"), "completed");
  const std::string job(viewed.body.at("operation").at("remoteId").as_string());

  // The run as the hub tells it: still generating, then done.
  const auto tell = [&](bool done) {
    daemon.hub.script(
        {.method = "GET",
         .path = "/v1/agent/consume/llm-runs/" + job,
         .status = 200,
         .body = json::serialize(json::object{{"schemaVersion", "kelvo.contracts/1"},
                                              {"jobId", job},
                                              {"jobState", done ? "accepted" : "running"},
                                              {"queued", false},
                                              {"trustBasis", "pool-members"}})});
    const std::string text = done ? "High twice a day." : "";
    daemon.hub.script({.method = "GET",
                       .path = "/v1/agent/consume/llm-runs/" + job + "/stream",
                       .status = 200,
                       .body = json::serialize(json::object{{"schemaVersion", "kelvo.contracts/1"},
                                                            {"jobId", job},
                                                            {"after", 0},
                                                            {"appended", text},
                                                            {"totalLength", text.size()},
                                                            {"done", done},
                                                            {"fenceEpoch", 1},
                                                            {"phase", done ? "done" : "generating"},
                                                            {"verification", "attested"},
                                                            {"trustBasis", "pool-members"},
                                                            {"promptCustody", "hub-readable"},
                                                            {"promptTokens", 3},
                                                            {"tokensGenerated", 5}})});
  };
  tell(false);
  const auto running = call(port, "GET", "/v1/chat/completions/" + job, {}, app.bearer());
  // An error the libraries raise: a 2xx would be read as the finished completion.
  ASSERT_EQ(running.status, 503) << json::serialize(running.body) << agent->transcript();
  EXPECT_EQ(running.body.at("error").at("code"), "chat_run_pending");
  EXPECT_EQ(running.body.at("kelvo").at("jobState"), "running");
  tell(true);
  const auto done = call(port, "GET", "/v1/chat/completions/" + job, {}, app.bearer());
  ASSERT_EQ(done.status, 200) << json::serialize(done.body) << agent->transcript();
  EXPECT_EQ(done.body.at("choices").at(0).at("message").at("content"), "High twice a day.");
  EXPECT_EQ(done.body.at("kelvo").at("operationId"), json::value(chat_operation));
  const auto invalid =
      call(port, "GET", "/v1/messages/abc", {}, "x-api-key: " + app.token + "\r\n");
  EXPECT_EQ(invalid.status, 400) << json::serialize(invalid.body);
  EXPECT_EQ(invalid.body.at("error").at("message"), "the job id is not a uuid");
  const auto other = connect_app(port, daemon.socket_path, "Other", R"(["llm"])");
  const auto foreign = call(port, "GET", "/v1/chat/completions/" + job, {}, other.bearer());
  EXPECT_EQ(foreign.status, 404) << json::serialize(foreign.body);
  EXPECT_EQ(foreign.body.at("error").at("code"), "app_operation_unknown");

  expect_clean_stop(*agent);
}

// Until the journal knows the registry's tokens no token is handed out: not while the registry
// failed to load (the owner's to repair: nothing overwrites it), nor while the journal does not
// open. The owner's approval is refused, the app's poll stays pending, the registry keeps its
// bytes.
// A registry, pepper or journal that cannot be taken hands no token out, and every refusal on
// the way names the file and why: the event at start, the status answer, the owner's approval
// and the requests of an app connected before; the files stay as they were.
TEST(AppGatewayDaemon, NoTokenIsHandedOutWhileTheJournalDoesNotKnowTheRegistry) {
  struct Case {
    const char* name;
    // Returns the bearer line of an app connected before, when the case keeps one.
    std::function<std::string(const Daemon&)> setup;
    fs::path (*broken)(const Daemon&);
    std::string refused;  // the code the owner's approval answers
    std::string event;    // the start-up event that names the broken file
    std::string member;   // where the "apps" status view names it
  };
  // An app connected through a control state of its own, as a daemon before this one left it.
  const auto connect_first = [](const Daemon& daemon) {
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = *kelvo_support::Uuid::parse(kNodeId);
    options.state_dir = daemon.state_dir;
    options.app_operations = true;
    const auto state = kelvo_agent::control::ControlState::create(std::move(options));
    auto ask = state->apps().create_ask("first app", {"llm"});
    EXPECT_TRUE(state->approve_app(ask->request_id).has_value());
    auto delivered = state->apps().poll(ask->request_id, ask->poll_secret);
    return "Authorization: Bearer " + std::get<kelvo_agent::apps::PollDelivered>(delivered).token +
           "\r\n";
  };
  const std::vector<Case> cases{
      {"the registry does not load",
       [](const Daemon& daemon) {
         const auto registry_path = daemon.state_dir / "app-tokens.json";
         std::ofstream(registry_path) << R"({"schemaVersion":"kelvo.app-tokens/9","tokens":[]})";
         fs::permissions(registry_path, fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
         return std::string();
       },
       [](const Daemon& daemon) { return daemon.state_dir / "app-tokens.json"; },
       "app_operation_journal_unavailable", "app-registry-unreadable", "registryError"},
      {"the journal does not open",
       [&](const Daemon& daemon) {
         auto bearer = connect_first(daemon);
         // A byte after the journal's one accepted form: it no longer decodes.
         std::ofstream(daemon.state_dir / "app-operations" / "operations.json", std::ios::app)
             << "\n";
         return bearer;
       },
       [](const Daemon& daemon) { return daemon.state_dir / "app-operations" / "operations.json"; },
       "app_operation_journal_unavailable", "app-operation-journal-unavailable",
       "operationJournalError"},
      {"the pepper does not load",
       [&](const Daemon& daemon) {
         auto bearer = connect_first(daemon);
         std::ofstream(daemon.state_dir / "app-token-pepper", std::ios::trunc) << "not hex\n";
         return bearer;
       },
       [](const Daemon& daemon) { return daemon.state_dir / "app-token-pepper"; },
       "app_registry_unwritable", "app-registry-unreadable", "registryError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    write_policy(daemon.policy_path, R"("appConnections":true)");
    const auto bearer = c.setup(daemon);
    const auto broken = c.broken(daemon);
    const std::string named = broken.string();
    const auto registry_path = daemon.state_dir / "app-tokens.json";
    const std::string before = kelvo_test::read_file(registry_path);
    const std::string broken_before = kelvo_test::read_file(broken);
    auto agent = daemon.start();
    auto bound = until_event(*agent, "app-gateway-bound", 20s);
    ASSERT_TRUE(bound) << agent->transcript();
    const auto port = (*bound)["port"].to_number<std::uint16_t>();
    const auto said = kelvo_test::daemon_events_read(
        *agent, [&](std::string_view name) { return name == c.event; });
    ASSERT_EQ(said.size(), 1U) << agent->transcript();
    EXPECT_NE(std::string(said[0].at("error").as_string()).find(named), std::string::npos)
        << json::serialize(said[0]);
    const auto apps = control_status(daemon.socket_path).at("apps");
    EXPECT_NE(json::serialize(apps.at(c.member)).find(named), std::string::npos)
        << json::serialize(apps);

    const auto asked =
        call(port, "POST", "/v1/app/connect", R"({"appName":"New","scopes":["llm"]})");
    ASSERT_EQ(asked.status, 200) << json::serialize(asked.body);
    const std::string request_id(asked.body.at("requestId").as_string());
    const auto approved = control(daemon.socket_path, "app-approve", {{"requestId", request_id}});
    EXPECT_EQ(approved.at("code"), json::value(c.refused)) << json::serialize(approved);
    EXPECT_NE(json::serialize(approved).find(named), std::string::npos)
        << json::serialize(approved);
    const auto polled = call(port, "POST", "/v1/app/connect/poll",
                             R"({"requestId":")" + request_id + R"(","pollSecret":")" +
                                 std::string(asked.body.at("pollSecret").as_string()) + R"("})");
    EXPECT_EQ(polled.body.at("connect"), "pending") << json::serialize(polled.body);
    if (c.refused == "app_operation_journal_unavailable" && !bearer.empty()) {
      // The app connected before hears why, in the gateway's shape and the libraries' shape.
      for (const auto* path : {"/v1/app/collections", "/v1/models"}) {
        const auto refused = call(port, "GET", path, {}, bearer);
        EXPECT_EQ(refused.status, 503) << path;
        EXPECT_NE(json::serialize(refused.body).find("app_operation_journal_unavailable"),
                  std::string::npos)
            << path << ": " << json::serialize(refused.body);
        EXPECT_NE(json::serialize(refused.body).find(named), std::string::npos)
            << path << ": " << json::serialize(refused.body);
      }
    }
    EXPECT_EQ(kelvo_test::read_file(registry_path), before);
    EXPECT_EQ(kelvo_test::read_file(broken), broken_before);
    expect_clean_stop(*agent);
  }
}

// A stop while the hub holds an app's chat: the daemon ends within its budget, cleanly, and the
// app hears an answer or a closed connection, never a hang.
TEST(AppGatewayDaemon, AStopWhileTheHubHoldsAChatEndsWithinTheBudget) {
  namespace runner = kelvo_agent_core::runner;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  const std::string pool = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  daemon.hub.serving({{"runners", json::array{runner::llm_generate_runner_digest()}},
                      {"nodes", json::array{json::object{}}},
                      {"chatDigest", "sha256:" + std::string(64, 'c')},
                      {"poolId", pool}});
  daemon.hub.app_submission({{"llmRunnerDigest", runner::llm_generate_runner_digest()},
                             {"poolId", pool},
                             {"hold", {{"llm-runs", 1}}}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Held", R"(["llm"])");

  const std::string body = R"({"model":"chat","messages":[{"role":"user","content":"tides?"}],)"
                           R"("kelvo":{"promptCustody":"hub-readable"}})";
  std::thread chatting([&] {
    // The stop may close the connection before an answer is written.
    (void)http_exchange(
        port, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n" + app.bearer() + "Content-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{chatting};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool holding = false;
  while (!holding && std::chrono::steady_clock::now() < deadline) {
    holding = daemon.hub.app_submission_state().at("holding").to_number<int>() > 0;
    if (!holding) agent->next_line(50ms);
  }
  ASSERT_TRUE(holding) << agent->transcript();

  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  const auto complete = until_event(*agent, "drain-complete", 15s);
  ASSERT_TRUE(complete) << agent->transcript();
  EXPECT_LE(complete->at("sinceSignalMilliseconds").to_number<std::int64_t>(), 10'500);
  EXPECT_TRUE(until_event(*agent, "shutdown", 5s)) << agent->transcript();
  // No sanitizer report, no abort.
  EXPECT_EQ(agent->wait(5s), 0) << agent->transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s);
}

namespace hub_answers {

struct RawReply {
  int status = 0;
  std::string head;
  json::object body;
  std::optional<std::string> retry_after() const {
    const auto at = head.find("\r\nretry-after: ");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + std::string_view("\r\nretry-after: ").size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

RawReply post(std::uint16_t port, std::string_view path, const std::string& body,
              const std::string& headers) {
  const auto answer = http_exchange(
      port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
  RawReply reply;
  const auto split = answer.find("\r\n\r\n");
  if (answer.size() < 12 || split == std::string::npos) return reply;
  reply.status = std::stoi(answer.substr(9, 3));
  reply.head = answer.substr(0, split);
  reply.body = json::parse(answer.substr(split + 4)).as_object();
  return reply;
}

json::object serving_embeddings(bool pending) {
  namespace runner = kelvo_agent_core::runner;
  return {{"runners",
           json::array{runner::llm_generate_runner_digest(), runner::embed_serve_runner_digest()}},
          {"nodes", json::array{json::object{}}},
          {"chatDigest", "sha256:" + std::string(64, 'c')},
          {"embeddingDigest", "sha256:" + std::string(64, 'e')},
          {"dimensions", 4},
          {"embedPending", pending},
          {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}};
}

}  // namespace hub_answers

// A hub that fails as a server is answered with its own 503 (another 5xx as 502) and the
// Retry-After it gave, on every compatible route, chats and embeddings alike: never as a conflict
// the client would not retry.
TEST(AppGatewayDaemon, AHubServerFailureIsAnsweredWithItsStatusAndRetryAfter) {
  using namespace hub_answers;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.serving(serving_embeddings(false));
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Busy", R"(["llm"])");
  const std::string readable = R"("kelvo":{"promptCustody":"hub-readable"})";
  const std::string chat =
      R"({"model":"chat","messages":[{"role":"user","content":"tides?"}],)" + readable + "}";

  struct Case {
    const char* name;
    int hub_status;
    std::vector<std::pair<std::string, std::string>> hub_headers;
    int status;
    std::optional<std::string> retry_after;
  };
  const Case cases[] = {
      {"503 with Retry-After", 503, {{"Retry-After", "17"}}, 503, "17"},
      {"503 without", 503, {}, 503, std::nullopt},
      {"500", 500, {}, 502, std::nullopt},
  };
  for (const auto& c : cases) {
    daemon.hub.script({.method = "GET",
                       .path = "/v1/agent/consume/pool",
                       .status = c.hub_status,
                       .headers = c.hub_headers,
                       .body = R"({"code":"hub_overloaded"})"});
    const std::vector<std::pair<std::string, RawReply>> replies{
        {"chat", post(port, "/v1/chat/completions", chat, app.bearer())},
        {"message", post(port, "/v1/messages",
                         R"({"model":"chat","max_tokens":64,)"
                         R"("messages":[{"role":"user","content":"tides?"}],)" +
                             readable + "}",
                         "x-api-key: " + app.token + "\r\n")},
        {"embedding", post(port, "/v1/embeddings",
                           R"({"model":"embed","input":"tides",)" + readable + "}", app.bearer())},
    };
    for (const auto& [route, reply] : replies) {
      EXPECT_EQ(reply.status, c.status) << c.name << " / " << route << "\n"
                                        << reply.head << "\n"
                                        << json::serialize(reply.body);
      EXPECT_EQ(reply.retry_after(), c.retry_after) << c.name << " / " << route;
    }
    daemon.hub.unscript("GET", "/v1/agent/consume/pool");
  }
  expect_clean_stop(*agent);
}

// An embedding whose app has gone stops reading the run: the hub hears no further result read,
// and the connection's place is free at once.
TEST(AppGatewayDaemon, AnAbandonedEmbeddingStopsReadingTheHub) {
  using namespace hub_answers;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.serving(serving_embeddings(true));
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Leaver", R"(["llm"])");
  const auto result_reads = [&] {
    std::size_t reads = 0;
    for (const auto& request : daemon.hub.requests()) {
      if (request.method == "GET" && request.path.starts_with("/v1/agent/consume/embeddings/")) {
        ++reads;
      }
    }
    return reads;
  };

  const std::string body =
      R"({"model":"embed","input":"tides","kelvo":{"promptCustody":"hub-readable"}})";
  const int fd = kelvo_test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string request =
      "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
      app.bearer() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const auto polling = std::chrono::steady_clock::now() + 20s;
  while (result_reads() < 2 && std::chrono::steady_clock::now() < polling) agent->next_line(50ms);
  ASSERT_GE(result_reads(), 2U) << agent->transcript();
  ::close(fd);

  // A read already sent when the app left may reach a loaded hub late; after those, none comes,
  // where a route still waiting would read the run every half second.
  const auto quiet_until = std::chrono::steady_clock::now() + 15s;
  auto reads_then = result_reads();
  bool quiet = false;
  while (!quiet && std::chrono::steady_clock::now() < quiet_until) {
    const auto pause = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < pause) agent->next_line(100ms);
    const auto reads_now = result_reads();
    quiet = reads_now == reads_then;
    reads_then = reads_now;
  }
  EXPECT_TRUE(quiet) << "the hub was read for an embedding whose app had gone";

  expect_clean_stop(*agent);
}

// The request sent, then the client's sending side shut, as HTTP allows; everything read until
// the gateway closes, past the interim answers it may send ahead, as an HTTP client reads.
std::string half_closed_exchange(std::uint16_t port, const std::string& request) {
  const int fd = kelvo_test::connect_loopback(port);
  if (fd < 0) return {};
  const timeval timeout{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string_view left = request;
  while (!left.empty()) {
    const auto sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char chunk[4096];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  while (answer.starts_with(kInterim)) answer.erase(0, kInterim.size());
  return answer;
}

// A client that shuts its sending side once its request is out has not gone: the job group it
// submitted, and the connect ask, are answered whole, and the hub was posted to once.
TEST(AppGatewayDaemon, AClientThatShutsItsSideAfterItsRequestReadsTheAnswer) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.app_submission(
      {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  const std::string ask = R"({"appName":"Quiet","scopes":["jobs"]})";
  const auto asked = half_closed_exchange(
      port, "POST /v1/app/connect HTTP/1.1\r\n" + host +
                "Content-Length: " + std::to_string(ask.size()) + "\r\n\r\n" + ask);
  ASSERT_TRUE(asked.starts_with("HTTP/1.1 200 OK\r\n")) << asked;
  EXPECT_NE(asked.find(R"("connect":"pending")"), std::string::npos) << asked;

  const auto app = connect_app(port, daemon.socket_path, "Render", R"(["jobs"])");
  const std::string body = R"({"moduleDigest":")" + sha256_text("module") +
                           R"(","inputs":[{"digest":")" + sha256_text("hello") +
                           R"(","sizeBytes":5}]})";
  const auto answer = half_closed_exchange(
      port, "POST /v1/app/jobs/submit HTTP/1.1\r\n" + host + app.bearer() +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer << agent->transcript();
  const auto submitted = json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).as_object();
  EXPECT_EQ(submitted.at("operation").at("phase"), "active") << json::serialize(submitted);
  const auto held = daemon.hub.app_submission_state();
  EXPECT_EQ(held.at("groups").as_object().size(), 1U);
  for (const auto& [key, posts] : held.at("posts").as_object()) EXPECT_EQ(posts, 1) << key;

  expect_clean_stop(*agent);
}

// A 16 MiB module sent steadily over five seconds keeps its place while 32 other connections,
// whose bodies never come, hold theirs and are cut and come back around it: the upload is
// answered with its digest.
TEST(AppGatewayDaemon, ASteadyUploadKeepsItsPlaceAmongStalledBodies) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.script(
      {.method = "POST",
       .path = "/v1/agent/consume/workload-modules",
       .status = 201,
       .body = R"({"schemaVersion":"kelvo.contracts/1","digest":"x","sizeBytes":1})"});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const auto app = connect_app(port, daemon.socket_path, "Uploader", R"(["jobs"])");

  std::string module(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < module.size(); ++i) module[i] = static_cast<char>(i * 131 % 251);
  module.replace(0, 8, std::string("\0asm\x01\0\0\0", 8));
  const int fd = kelvo_test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const timeval timeout{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  };
  constexpr std::size_t kPiece = 65'536;
  ASSERT_TRUE(send_all("PUT /v1/app/module HTTP/1.1\r\n" + host + app.bearer() +
                       "Content-Length: " + std::to_string(module.size()) + "\r\n\r\n" +
                       module.substr(0, kPiece)));
  std::this_thread::sleep_for(200ms);
  const kelvo_test::ForeignCrowd crowd(
      "127.0.0.1", port, 32,
      "POST /v1/app/connect HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n");
  ASSERT_TRUE(crowd.started());
  const auto pieces = module.size() / kPiece;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < pieces; ++i) {
    // Paced to end five seconds after the first piece.
    std::this_thread::sleep_until(began + 5000ms * i / pieces);
    ASSERT_TRUE(send_all(std::string_view(module).substr(i * kPiece, kPiece)))
        << "the upload was cut after " << i << " pieces";
  }
  std::string answer;
  char chunk[4096];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer << agent->transcript();
  EXPECT_NE(answer.find(R"("digest":")" + sha256_text(module) + "\""), std::string::npos) << answer;

  expect_clean_stop(*agent);
}

// A stop while the hub holds an app's upload, or a read of its job group's status, of a shard's
// output, of its chat's text or of the collections a chat asks: each is answered at the drain,
// 503 "daemon_draining" that no library asks again for, never the hub client's failure once the
// drain drops the hub's transfers. The app, its group and its run outlive the restarts between
// the cases.
TEST(AppGatewayDaemon, AStopWhileTheHubHoldsAnUploadOrAReadAnswersTheDrain) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  const auto pool = daemon.hub.app_submission(
      {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}});
  daemon.hub.serving(
      {{"runners", json::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
       {"nodes", json::array{json::object{}}},
       {"chatDigest", "sha256:" + std::string(64, 'c')},
       {"poolId", pool}});
  const auto gateway_port = [](RunningProcess& agent) -> std::optional<std::uint16_t> {
    auto bound = until_event(agent, "app-gateway-bound", 20s);
    if (!bound) return std::nullopt;
    return (*bound)["port"].to_number<std::uint16_t>();
  };

  auto agent = daemon.start();
  auto port = gateway_port(*agent);
  ASSERT_TRUE(port) << agent->transcript();
  const auto app = connect_app(*port, daemon.socket_path, "Render", R"(["jobs","llm"])");
  ASSERT_EQ(
      control(daemon.socket_path, "app-knowledge-set", {{"tokenId", app.token_id}, {"mode", "all"}})
          .at("status"),
      "ok");
  const auto chat = call(*port, "POST", "/v1/app/llm/chat",
                         R"({"modelDigest":"sha256:)" + std::string(64, 'c') +
                             R"(","prompt":"tides?","promptCustody":"hub-readable"})",
                         app.bearer());
  ASSERT_EQ(chat.status, 200) << json::serialize(chat.body) << agent->transcript();
  const std::string run(chat.body.at("jobId").as_string());
  const std::string input = sha256_text("hello");
  const auto submitted = call(*port, "POST", "/v1/app/jobs/submit",
                              R"({"moduleDigest":")" + sha256_text("module") +
                                  R"(","inputs":[{"digest":")" + input + R"(","sizeBytes":5}]})",
                              app.bearer());
  ASSERT_EQ(submitted.status, 200) << json::serialize(submitted.body) << agent->transcript();
  const std::string group(submitted.body.at("groupId").as_string());
  const std::string job(submitted.body.at("jobIds").at(0).as_string());
  // The hub's view of the group, which the shard output's read checks first; the status case
  // holds the same route in its place.
  const auto answer_group = [&] { answer_one_shard_group(daemon.hub, submitted.body, input); };

  struct Held {
    const char* name;
    std::string method;  // the app's request
    std::string target;
    std::string body;
    std::string hub_method;  // what the hub holds
    std::string hub_path;
    std::string told;  // in the cause
    const char* figure;
    // A daemon event the stop's refusal is told in, with its code.
    std::optional<std::string> event = std::nullopt;
  };
  const std::string look_again = "look again once the daemon is back";
  const std::vector<Held> cases = {
      {"a module upload", "PUT", "/v1/app/module", std::string("\0asm\x01\0\0\0", 8), "POST",
       "/v1/agent/consume/workload-modules", "nothing was started", "moduleAnsweredAfterSignalMs"},
      {"an artifact upload", "PUT", "/v1/app/artifact", "hello", "POST",
       "/v1/agent/consume/artifacts", "nothing was started", "artifactAnsweredAfterSignalMs"},
      {"a job group's status", "GET", "/v1/app/jobs/" + group, "", "GET",
       "/v1/agent/consume/job-groups/" + group, look_again, "groupStatusAnsweredAfterSignalMs"},
      {"a shard's output", "GET", "/v1/app/jobs/" + group + "/outputs/0", "", "GET",
       "/v1/agent/consume/jobs/" + job + "/output", look_again, "shardOutputAnsweredAfterSignalMs"},
      {"a native chat's slice", "GET", "/v1/app/llm/chat/" + run, "", "GET",
       "/v1/agent/consume/llm-runs/" + run, look_again, "chatSliceAnsweredAfterSignalMs"},
      {"a chat's look-up", "GET", "/v1/chat/completions/" + run, "", "GET",
       "/v1/agent/consume/llm-runs/" + run, look_again, "chatLookUpAnsweredAfterSignalMs"},
      {"a chat's knowledge", "POST", "/v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":"tides?"}],)"
       R"("kelvo":{"promptCustody":"hub-readable","collections":["handbook"]}})",
       "GET", "/v1/agent/consume/collections", "nothing was started",
       "chatKnowledgeAnsweredAfterSignalMs", "retrieval-refused"},
  };
  const auto seen = [&daemon](const Held& held) {
    return std::ranges::count_if(daemon.hub.requests(), [&](const auto& request) {
      return request.method == held.hub_method && request.path == held.hub_path;
    });
  };
  for (const auto& held : cases) {
    SCOPED_TRACE(held.name);
    if (!agent) {
      agent = daemon.start();
      port = gateway_port(*agent);
      ASSERT_TRUE(port) << agent->transcript();
    }
    answer_group();
    daemon.hub.script({.method = held.hub_method, .path = held.hub_path, .stall = "headers"});
    const auto before = seen(held);
    std::string request = held.method + " " + held.target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n" +
                          app.bearer();
    if (held.method != "GET")
      request += "Content-Length: " + std::to_string(held.body.size()) + "\r\n";
    request += "\r\n" + held.body;
    std::string answer;
    std::thread asking([&] { answer = http_exchange(*port, request); });
    struct Joined {
      std::thread& thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{asking};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen(held) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen(held), before + 1) << agent->transcript();
    agent->signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    asking.join();
    const auto took = std::chrono::steady_clock::now() - signalled;

    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer << agent->transcript();
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, split).find("\r\nx-should-retry: false\r\n"), std::string::npos)
        << answer;
    // The native routes' refusal body, or the OpenAI error object of a look-up.
    const auto body = json::parse(answer.substr(split + 4)).as_object();
    const auto* error = body.if_contains("error");
    const auto& refused = error != nullptr && error->is_object() ? error->as_object() : body;
    EXPECT_EQ(refused.at("code"), "daemon_draining") << answer;
    const auto& said = refused.contains("cause") ? refused.at("cause") : refused.at("message");
    EXPECT_NE(std::string(said.as_string()).find(held.told), std::string::npos) << answer;
    if (held.event) {
      const auto told = until_event(*agent, *held.event, 15s);
      ASSERT_TRUE(told) << agent->transcript();
      EXPECT_EQ(told->at("code"), "daemon_draining") << json::serialize(*told);
    }
    RecordProperty(
        held.figure,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The refusal's event may come after the shutdown line, which the wait for it then read.
    const bool shut_down = agent->transcript().find(R"("event":"shutdown")") != std::string::npos ||
                           until_event(*agent, "shutdown", 30s);
    EXPECT_TRUE(shut_down) << agent->transcript();
    EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
    agent.reset();
    daemon.hub.unscript(held.hub_method, held.hub_path);
  }
}

// A body still coming at a stop is answered with the drain as soon as the stop comes, and the
// route it was for never runs: no upload and no run reach the hub. The daemon restarts between
// the cases; the app's token outlives it.
TEST(AppGatewayDaemon, AStopWhileABodyIsStillComingAnswersTheDrainAndStartsNothing) {
  namespace runner = kelvo_agent_core::runner;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.serving({{"runners", json::array{runner::llm_generate_runner_digest()}},
                      {"nodes", json::array{json::object{}}},
                      {"chatDigest", "sha256:" + std::string(64, 'c')},
                      {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  const auto gateway_port = [](RunningProcess& agent) -> std::optional<std::uint16_t> {
    auto bound = until_event(agent, "app-gateway-bound", 20s);
    if (!bound) return std::nullopt;
    return (*bound)["port"].to_number<std::uint16_t>();
  };
  auto agent = daemon.start();
  auto port = gateway_port(*agent);
  ASSERT_TRUE(port) << agent->transcript();
  const auto app = connect_app(*port, daemon.socket_path, "Trickle", R"(["jobs","llm"])");

  const std::string padding(20'000, 'x');
  struct Case {
    const char* name;
    std::string head;  // method and target
    std::string body;
    std::string hub_path;  // what the route would post, were it run
  };
  const std::vector<Case> cases = {
      {"an artifact", "PUT /v1/app/artifact", std::string(40'000, 'a'),
       "/v1/agent/consume/artifacts"},
      {"a module", "PUT /v1/app/module",
       std::string("\0asm\x01\0\0\0", 8) + std::string(40'000, '\0'),
       "/v1/agent/consume/workload-modules"},
      {"a chat", "POST /v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":")" + padding + R"("}]})",
       "/v1/agent/consume/llm-runs"},
  };
  const auto posts = [&daemon](const std::string& path) {
    return std::ranges::count_if(daemon.hub.requests(), [&](const auto& request) {
      return request.method == "POST" && request.path == path;
    });
  };
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.name);
    if (!agent) {
      agent = daemon.start();
      port = gateway_port(*agent);
      ASSERT_TRUE(port) << agent->transcript();
    }
    const auto before = posts(asked.hub_path);
    const std::string head = asked.head + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                             "\r\n" + app.bearer() +
                             "Content-Length: " + std::to_string(asked.body.size()) + "\r\n\r\n";
    const auto trickled = kelvo_test::trickle_through_stop(*port, head, asked.body, 4'000,
                                                           [&] { agent->signal(SIGTERM); });
    const auto& answer = trickled.answer;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << trickled.answer << agent->transcript();
    EXPECT_FALSE(trickled.body_whole) << "the door read the body to its end";
    ASSERT_TRUE(trickled.after_stop);
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, split).find("\r\nx-should-retry: false\r\n"), std::string::npos)
        << answer;
    const auto body = json::parse(answer.substr(split + 4)).as_object();
    const auto* error = body.if_contains("error");
    const auto& refused = error != nullptr && error->is_object() ? error->as_object() : body;
    EXPECT_EQ(refused.at("code"), "daemon_draining") << answer;
    const auto& said = refused.contains("cause") ? refused.at("cause") : refused.at("message");
    EXPECT_NE(std::string(said.as_string()).find("nothing was started"), std::string::npos)
        << answer;
    EXPECT_TRUE(until_event(*agent, "shutdown", 30s)) << agent->transcript();
    EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
    agent.reset();
    EXPECT_EQ(posts(asked.hub_path), before) << "the route ran with a body cut by the stop";
    const std::string label = std::string(asked.name);
    std::string key;
    for (const char c : label) key += c == ' ' ? '_' : c;
    RecordProperty(key + "_answeredAfterStopMs", static_cast<int>(trickled.after_stop->count()));
    RecordProperty(key + "_bodyBytesSent", static_cast<int>(trickled.body_sent));
    RecordProperty(key + "_hubPosts", static_cast<int>(posts(asked.hub_path) - before));
  }
}

// A stop while the hub holds the pool read a submission makes just before its run-start post:
// nothing of the run left, so the app is told 503 "daemon_draining", nothing was started, and no
// library asks again on its own. A keyless operation ends there; a keyed one waits for its caller,
// whose retry after the restart is the one run.
TEST(AppGatewayDaemon, AStopDuringASubmissionsPoolReadAnswersTheDrainAndStartsNothing) {
  namespace ops = kelvo_agent::app_operations;
  namespace runner = kelvo_agent_core::runner;
  constexpr std::string_view kPool = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  daemon.hub.serving({{"runners", json::array{runner::llm_generate_runner_digest(),
                                              runner::embed_serve_runner_digest()}},
                      {"nodes", json::array{json::object{}}},
                      {"chatDigest", "sha256:" + std::string(64, 'c')},
                      {"embeddingDigest", "sha256:" + std::string(64, 'e')},
                      {"dimensions", 4},
                      {"vectorsBase64", "AACAPwAAgD8AAIA/AACAPw=="},
                      {"embedPending", false},
                      {"poolId", kPool}});
  const auto gateway_port = [](RunningProcess& agent) -> std::optional<std::uint16_t> {
    auto bound = until_event(agent, "app-gateway-bound", 20s);
    if (!bound) return std::nullopt;
    return (*bound)["port"].to_number<std::uint16_t>();
  };
  auto agent = daemon.start();
  auto port = gateway_port(*agent);
  ASSERT_TRUE(port) << agent->transcript();
  const auto app = connect_app(*port, daemon.socket_path, "Halted", R"(["llm"])");
  const std::string readable = R"("kelvo":{"promptCustody":"hub-readable"})";

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string key;  // none: keyless
    std::string run_path;
  };
  const std::vector<Case> cases = {
      {"a keyless chat", "/v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":"tides?"}],)" + readable + "}", "",
       "/v1/agent/consume/llm-runs"},
      {"a keyed embedding", "/v1/embeddings",
       R"({"model":"embed","input":"tides",)" + readable + "}", "halted-embedding-0001",
       "/v1/agent/consume/embeddings"},
  };
  const auto count = [&daemon](std::string_view method, std::string_view path) {
    return static_cast<std::size_t>(std::ranges::count_if(
        daemon.hub.requests(),
        [&](const auto& request) { return request.method == method && request.path == path; }));
  };
  const std::string pool_body =
      R"({"schemaVersion":"kelvo.contracts/1","poolId":")" + std::string(kPool) +
      R"(","generatedAt":"2026-01-01T00:00:00Z","pool":{"name":"test"},"nodes":[],)"
      R"("storage":{},"labels":null})";
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.name);
    if (!agent) {
      agent = daemon.start();
      port = gateway_port(*agent);
      ASSERT_TRUE(port) << agent->transcript();
    }
    const std::string request =
        "POST " + asked.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n" +
        app.bearer() + (asked.key.empty() ? "" : "Idempotency-Key: " + asked.key + "\r\n") +
        "Content-Length: " + std::to_string(asked.body.size()) + "\r\n\r\n" + asked.body;
    // The admission's pool read is answered; the submission's, the next one, never is.
    const auto reads_before = count("GET", "/v1/agent/consume/pool");
    daemon.hub.script({.method = "GET",
                       .path = "/v1/agent/consume/pool",
                       .status = 200,
                       .body = pool_body,
                       .once = true});
    daemon.hub.script(
        {.method = "GET", .path = "/v1/agent/consume/pool", .stall = "headers", .once = true});
    const auto runs_before = count("POST", asked.run_path);
    std::string answer;
    std::thread asking([&] { answer = http_exchange(*port, request); });
    struct Joined {
      std::thread& thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{asking};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count("GET", "/v1/agent/consume/pool") < reads_before + 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count("GET", "/v1/agent/consume/pool"), reads_before + 2) << agent->transcript();
    agent->signal(SIGTERM);
    asking.join();

    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer << agent->transcript();
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, split).find("\r\nx-should-retry: false\r\n"), std::string::npos)
        << answer;
    const auto body = json::parse(answer.substr(split + 4)).as_object();
    const auto& error = body.at("error").as_object();
    EXPECT_EQ(error.at("code"), "daemon_draining") << answer;
    EXPECT_NE(std::string(error.at("message").as_string()).find("nothing was started"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(until_event(*agent, "shutdown", 30s)) << agent->transcript();
    EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
    agent.reset();
    EXPECT_EQ(count("POST", asked.run_path), runs_before) << "a run was posted after the stop";

    const auto journal = stored_journal(daemon);
    ASSERT_TRUE(journal);
    for (const auto& op : journal->operations) {
      EXPECT_FALSE(std::holds_alternative<ops::PhasePreparing>(op.phase) ||
                   std::holds_alternative<ops::PhasePrepared>(op.phase));
      // Only a keyed caller may post its attempt again.
      if (std::holds_alternative<ops::PhaseSubmitting>(op.phase)) {
        EXPECT_FALSE(asked.key.empty()) << "a keyless attempt was left for nobody to post";
      }
    }
    if (asked.key.empty()) continue;

    // The caller's retry under its key, once the daemon is back: the one run, answered.
    agent = daemon.start();
    port = gateway_port(*agent);
    ASSERT_TRUE(port) << agent->transcript();
    const std::string again =
        "POST " + asked.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n" +
        app.bearer() + "Idempotency-Key: " + asked.key + "\r\n" +
        "Content-Length: " + std::to_string(asked.body.size()) + "\r\n\r\n" + asked.body;
    const auto retried = http_exchange(*port, again);
    EXPECT_TRUE(retried.starts_with("HTTP/1.1 200 ")) << retried << agent->transcript();
    EXPECT_EQ(count("POST", asked.run_path), runs_before + 1);
    expect_clean_stop(*agent);
    agent.reset();
  }
}

// A stream whose run exists and whose poll then fails ends with an error frame that says the run
// may have started and names its look-up, in each shape, as the whole answer would.
TEST(AppGatewayDaemon, AStreamWhosePollFailsSaysTheRunMayHaveStartedAndWhereItIs) {
  namespace runner = kelvo_agent_core::runner;
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  // One character a read, so the run is still going when its poll is made to fail.
  daemon.hub.serving({{"runners", json::array{runner::llm_generate_runner_digest()}},
                      {"nodes", json::array{json::object{}}},
                      {"chatDigest", "sha256:" + std::string(64, 'c')},
                      {"answer", "Tides come twice a day, more or less, everywhere."},
                      {"chunks", 3},
                      {"sliceChars", 1},
                      {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  auto agent = daemon.start();
  auto bound = until_event(*agent, "app-gateway-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = connect_app(port, daemon.socket_path, "Streamer", R"(["llm"])");
  struct Case {
    const char* name;
    std::string path;
    std::string credential;
    std::string body;
    std::string lookup;  // the look-up route, before the job id
  };
  const std::vector<Case> cases = {
      {"openai", "/v1/chat/completions", app.bearer(),
       R"({"model":"chat","stream":true,"messages":[{"role":"user","content":"tides?"}]})",
       "/v1/chat/completions/"},
      {"anthropic", "/v1/messages", "x-api-key: " + app.token + "\r\n",
       R"({"model":"chat","max_tokens":64,"stream":true,)"
       R"("messages":[{"role":"user","content":"tides?"}]})",
       "/v1/messages/"},
  };
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.name);
    const std::string request =
        "POST " + asked.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
        asked.credential + "Content-Length: " + std::to_string(asked.body.size()) + "\r\n\r\n" +
        asked.body;
    const auto failed = kelvo_test::stream_whose_poll_fails(port, request, daemon.hub);
    const auto& stream = failed.stream;
    // The stream's opening frame names its run.
    ASSERT_TRUE(failed.job) << stream << agent->transcript();
    const auto& job = *failed.job;
    ASSERT_TRUE(failed.message) << stream << agent->transcript();
    const auto& message = *failed.message;
    EXPECT_NE(
        message.find("the run may have started \u2014 look it up with GET " + asked.lookup + job),
        std::string::npos)
        << message;
    EXPECT_EQ(stream.find("[DONE]"), std::string::npos) << stream;
    RecordProperty(std::string(asked.name) + "StreamErrorMessage", message);
    daemon.hub.unscript("GET", "/v1/agent/consume/llm-runs/" + job);
    daemon.hub.unscript("GET", "/v1/agent/consume/llm-runs/" + job + "/stream");
  }
  expect_clean_stop(*agent);
}

}  // namespace
