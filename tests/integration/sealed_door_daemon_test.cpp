// The seal and sealed-file door verbs through the real daemon: its control state has the LAN
// switch off, so seal requests (and the seal command that relays them, which then fails) and
// switching the door on are refused, while a door credential is minted, granted and withdrawn
// without its token showing anywhere but in the one answer.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;

json::object ask_daemon(const fs::path& socket, std::string_view verb,
                        std::string_view body_key = "", std::string_view body = "") {
  json::object request{{"verb", verb}};
  if (!body_key.empty()) request[body_key] = json::parse(body);
  auto answer = kelvo_agent::control_client::request(socket, request, 10s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

std::string outcome_of(const json::object& answer) {
  if (answer.at("status") == "ok") return "ok";
  return std::string(answer.at("code").as_string());
}

TEST(SealedDoorDaemon, RefusesWithoutTheLanPlaneAndMintsACredentialItNeverRepeats) {
  Node node;
  auto agent = node.start();
  kelvo_test::wait_for_file(node.socket_path, 30s);
  const auto& socket = node.socket_path;
  struct Step {
    std::string verb, key, body, expected;
  };
  const std::vector<Step> steps = {
      {"seal-put", "", "", "lan_disabled"},
      {"seal-get", "seal", R"({"fileId":"x"})", "lan_disabled"},
      {"seal-status", "", "", "ok"},
      {"sealed-webdav-enable", "storage", R"({"enabled":true})", "lan_disabled"},
      {"sealed-webdav-enable", "storage", R"({"enabled":false})", "ok"},
      {"sealed-webdav-grant", "storage", R"({"tokenId":"12345678-1234-4234-8234-123456789012"})",
       "storage_grant_permissions_required"},
      {"seal-keyring-approve", "seal", R"({"requestId":"x","fingerprint":"f"})",
       "keyring_approve_requires_request_id"},
      {"sealed-pins-forget", "sealed", R"({"nodeId":"44444444-2222-4333-8444-555555555555"})",
       "ok"},
  };
  for (const auto& step : steps) {
    const auto answer = ask_daemon(socket, step.verb, step.key, step.body);
    EXPECT_EQ(outcome_of(answer), step.expected) << step.verb << " " << json::serialize(answer);
  }
  const auto minted = ask_daemon(socket, "sealed-webdav-credential", "storage",
                                 R"({"appName":"Files","read":true,"write":true})");
  ASSERT_EQ(outcome_of(minted), "ok") << json::serialize(minted);
  const std::string token(minted.at("token").as_string());
  const std::string token_id(minted.at("tokenId").as_string());
  const auto status = ask_daemon(socket, "status");
  const auto& door = status.at("sealedWebdav");
  EXPECT_EQ(door.at("enabled"), false);
  EXPECT_EQ(door.at("connectionUrl"), nullptr);
  EXPECT_EQ(json::serialize(door.at("grants")),
            R"([{"read":true,"tokenId":")" + token_id + R"(","write":true}])");
  EXPECT_EQ(
      outcome_of(ask_daemon(socket, "sealed-webdav-grant", "storage",
                            R"({"tokenId":")" + token_id + R"(","read":false,"write":false})")),
      "ok");

  // The seal command relays the same verbs: a refusal is printed as the daemon sent it, and the
  // command fails with it, where an answered status succeeds.
  struct Relay {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  const std::vector<Relay> relays = {
      {{"seal", "put", (node.root.path() / "report.txt").string()},
       1,
       "Error: \"the daemon refused seal-put: lan_disabled\"\n"},
      {{"seal", "get", "file-7", (node.root.path() / "out.bin").string()},
       1,
       "Error: \"the daemon refused seal-get: lan_disabled\"\n"},
      {{"seal", "status"}, 0, ""},
  };
  for (const auto& relay : relays) {
    const auto done = node.agent(relay.words);
    EXPECT_EQ(done.status, relay.status) << relay.words[1] << " " << done.err;
    EXPECT_EQ(done.err, relay.err) << relay.words[1];
    const auto printed = json::parse(done.out).as_object();
    EXPECT_EQ(outcome_of(printed), relay.status == 0 ? "ok" : "lan_disabled") << done.out;
  }

  agent->signal(SIGTERM);
  while (agent->next_line(30s)) {
  }
  EXPECT_EQ(agent->wait(30s), 0) << agent->transcript();
  const auto& events = agent->transcript();
  EXPECT_NE(events.find(R"("event":"sealed-pins-forgotten")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("wasPinned":false)"), std::string::npos);
  EXPECT_EQ(events.find(token), std::string::npos);
  EXPECT_EQ(json::serialize(status).find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(node.run_dir / "sealed-webdav.json"));
  EXPECT_EQ(
      kelvo_support::text::read_text_file(node.state_dir / "sealed-webdav-access.json", 1 << 20),
      R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enabled":false,"grants":[]})"
      "\n");
}

}  // namespace
