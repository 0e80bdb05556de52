// The MCP client library spawns the real `lumaveste-agent mcp`, which asks the real daemon; the
// daemon's tool directory comes from the fake hub's heartbeat answers over TLS.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/silent_socket.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
const fs::path kClient = KELVO_MCP_CLIENT_DIR;
// Letters in the id, so that its upper-case form is another text.
constexpr std::string_view kNodeId = "aa11bb22-2222-4333-8444-5555555555cc";

std::string credential_text() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

std::string entry(std::string_view router, std::string_view granted, std::string_view schema) {
  return R"({"home":{"label":"den","nodeId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"},)"
         R"("offeredAt":"2026-12-14T10:00:00Z","routerName":")" +
         std::string(router) + "\"" + std::string(granted) +
         R"(,"tool":{"description":"finds text","destructive":false,"digest":"sha256:00",)"
         R"("inputSchema":)" +
         std::string(schema) +
         R"(,"kind":"script","name":"grep","preview":false,"sandbox":"bubblewrap",)"
         R"("timeoutSeconds":5,"callers":["bot"]}})";
}

std::string beat_body(const std::string& extra) {
  return R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
         R"("receivedAt":"2026-12-14T10:00:00Z","availableUntil":"2026-12-14T10:05:00Z")" +
         extra + "}";
}

struct Node {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path run_dir = root.path() / "run";
  fs::path socket = run_dir / "control.sock";

  Node() {
    for (const auto& dir : {state_dir, run_dir}) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    std::ofstream(root.path() / "ca.pem") << hub.ca_pem();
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
    if (!kelvo_agent::linux_state::store(state_dir / "identity.json", record, context)) {
      throw std::runtime_error("cannot store the identity");
    }
    std::ofstream(state_dir / "policy.json")
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
        << R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0})";
    fs::permissions(state_dir / "policy.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  std::unique_ptr<kelvo_test::RunningProcess> start() const {
    const std::map<std::string, std::string> env{
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", (state_dir / "policy.json").string()},
        {"KELVO_AGENT_STATE_PATH", (state_dir / "identity.json").string()},
        {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
        {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
        {"KELVO_TLS_CA_PATH", (root.path() / "ca.pem").string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket.string()},
        {"KELVO_OS_VERSION", "Debian 12"},
        {"KELVO_MEMORY_BYTES", "17179869184"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    return std::make_unique<kelvo_test::RunningProcess>(
        kAgent, std::vector<std::string>{kAgent, "run"}, env);
  }

  std::optional<bj::object> ask(std::string_view verb) const {
    auto answer =
        kelvo_agent::control_client::request(socket, bj::object{{"verb", verb}}, 5s, 1 << 20);
    if (!answer || !answer->is_object()) return std::nullopt;
    return answer->as_object();
  }

  // Waits until the daemon holds a tool directory of `count` entries.
  bool directory_holds(std::size_t count) const {
    for (int i = 0; i < 400; ++i) {
      if (auto status = ask("tools-status")) {
        const auto* directory = status->if_contains("toolDirectory");
        if (directory != nullptr && directory->as_array().size() == count) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The client library's steps, one JSON record each.
  std::vector<bj::object> client(const std::vector<std::string>& steps) const {
    std::vector<std::string> words{KELVO_NODE, (kClient / "client.mjs").string(), kAgent.string(),
                                   socket.string()};
    words.insert(words.end(), steps.begin(), steps.end());
    const auto done = kelvo_test::run_process(
        KELVO_NODE, words, {{"PATH", "/usr/bin:/bin"}, {"HOME", root.path().string()}});
    EXPECT_EQ(done.status, 0) << done.err;
    std::vector<bj::object> records;
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);)
      records.push_back(bj::parse(line).as_object());
    return records;
  }
};

TEST(McpClientLibrary, ListsTheGrantedDirectoryToolsOfTheRunningDaemon) {
  Node node;
  kelvo_test::HubAnswer session;
  session.method = "POST";
  session.path = "/v1/agent/sessions";
  session.status = 201;
  session.body = R"({"schemaVersion":"kelvo.contracts/1",)"
                 R"("sessionId":"77777777-7777-4777-8777-777777777777",)"
                 R"("expiresAt":"2099-01-01T00:00:00Z"})";
  node.hub.script(session);
  const std::string schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  const std::string ours = R"(,"grantedTo":[")" + std::string(kNodeId) + "\"]";
  kelvo_test::HubAnswer beat;
  beat.method = "POST";
  beat.path = "/v1/agent/heartbeat";
  beat.status = 202;
  const std::string upper = R"(,"grantedTo":["AA11BB22-2222-4333-8444-5555555555CC"])";
  const std::string other = R"(,"grantedTo":["7c9e6679-7425-40de-944b-e07fc1f90ae7"])";
  beat.body = beat_body(
      R"(,"toolDirectory":[)" + entry("den.grep", ours, schema) + "," +
      entry("other.grep", other, schema) + "," + entry("ungranted.grep", "", schema) + "," +
      entry("upper.grep", upper, schema) + "," + entry("null.grep", ours, "null") + "]");
  node.hub.script(beat);
  auto agent = node.start();
  ASSERT_TRUE(node.directory_holds(5)) << agent->transcript();

  const auto first = node.client({"list", "call:den.grep"});
  ASSERT_EQ(first.size(), 3U);
  const auto& tools = first[0].at("tools").as_array();
  ASSERT_EQ(tools.size(), 1U) << bj::serialize(first[0]);
  EXPECT_EQ(tools[0].at("name"), "den.grep");
  EXPECT_EQ(tools[0].at("inputSchema"), bj::parse(schema));
  const auto& call = first[1].at("result");
  EXPECT_EQ(call.at("isError"), true) << bj::serialize(first[1]);
  const std::string text(call.at("content").at(0).at("text").as_string());
  EXPECT_EQ(text, "unknown_control_verb");

  // A beat without a directory empties the held one, and the list with it.
  beat.body = beat_body("");
  node.hub.script(beat);
  ASSERT_TRUE(node.ask("advertise"));
  ASSERT_TRUE(node.directory_holds(0)) << agent->transcript();
  const auto second = node.client({"list"});
  ASSERT_EQ(second.size(), 2U);
  EXPECT_TRUE(second[0].at("tools").as_array().empty()) << bj::serialize(second[0]);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

TEST(McpClientLibrary, APingIsAnsweredWhileACallWaitsAndCloseLeavesNoArgumentsFile) {
  Node node;
  // The daemon's socket takes the call and never answers it.
  const kelvo_test::SilentSocket silent(node.socket);
  const auto staging = node.run_dir / "tool-arguments";
  const auto records =
      node.client({"start:den.grep", "staged:" + staging.string(), "ping", "ping", "close"});
  std::map<std::string, std::vector<bj::object>> by_step;
  for (const auto& record : records)
    by_step[std::string(record.at("step").as_string())].push_back(record);
  ASSERT_EQ(by_step["staged:" + staging.string()].size(), 1U);
  EXPECT_EQ(by_step["staged:" + staging.string()][0].at("files"), 1);
  // Both pings came back while the call still waited: it has no result, only the library's own
  // error once the connection closed.
  ASSERT_EQ(by_step["ping"].size(), 2U);
  ASSERT_EQ(by_step["start:den.grep"].size(), 1U);
  EXPECT_FALSE(by_step["start:den.grep"][0].contains("result"));
  ASSERT_EQ(by_step["close"].size(), 1U);
  const auto& closed = by_step["close"][0];
  EXPECT_EQ(closed.at("alive"), false);
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

}  // namespace
