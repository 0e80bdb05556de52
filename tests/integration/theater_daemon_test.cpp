// The owner's theater verbs through `run` against the fake hub, with the viewer gateway asked
// for but not configured, so no broker is installed.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "7b00aa11-0000-4000-8000-000000000009";

json::object ask(const fs::path& socket, std::string_view members) {
  auto request =
      json::parse(R"({"schemaVersion":"kelvo.agent-control/1",)" + std::string(members) + "}");
  auto answer = kelvo_agent::control_client::request(socket, request, 5s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

std::string code_of(const json::object& answer) {
  if (answer.at("status") == "ok") return "ok " + json::serialize(answer);
  return std::string(answer.at("code").as_string());
}

TEST(TheaterDaemon, WithoutAGatewayTheOwnerVerbsFindNoBrokerAndLiveVerbsAreRefused) {
  kelvo_test::Node node;
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/sessions",
                   .status = 201,
                   .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                           R"("sessionId":"77777777-7777-4777-8777-777777777777",)"
                           R"("expiresAt":"2099-01-01T00:00:00Z"})"});
  auto env = node.env();
  env["KELVO_THEATER_GATEWAY_ENABLED"] = "1";
  env["KELVO_THEATER_GATEWAY_BIND"] = "127.0.0.2:0";
  env["KELVO_THEATER_VIEWER_DIR"] = (node.root.path() / "viewer").string();
  env["KELVO_THEATER_VIEWER_MANIFEST"] = (node.root.path() / "viewer/manifest.json").string();
  kelvo_test::RunningProcess daemon(kelvo_test::owner_node::kAgent,
                                    {kelvo_test::owner_node::kAgent.string(), "run"}, env);
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    try {
      ready = fs::exists(node.socket_path) && !ask(node.socket_path, R"("verb":"status")").empty();
    } catch (const std::exception&) {
    }
    if (!ready) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(ready) << daemon.transcript();

  const std::string request(kRequest);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("verb":"theater-handoff-status")", "theater_gateway_disabled"},
      {R"("verb":"theater-handoff-approve","theater":{"requestId":")" + request +
           R"(","appTokenId":")" + request + R"(","cardSha256":"sha256:00","acknowledged":true})",
       "theater_gateway_disabled"},
      {R"("verb":"theater-handoff-approve","theater":{"requestId":")" + request + "\"}",
       "theater_handoff_body_invalid"},
      {R"("verb":"theater-handoff-revoke","theater":{"requestId":")" + request + "\"}",
       R"(ok {"alreadyAbsent":true,"schemaVersion":"kelvo.agent-control/1","status":"ok"})"},
      {R"("verb":"theater-handoff-revoke")", "theater_handoff_body_invalid"},
      {R"("verb":"theater-live-status")", "theater_live_unavailable"},
      {R"("verb":"theater-live-renew","theaterLive":{"sessionId":"s","epoch":"e","generation":1,)"
       R"("occupancyId":"o","ttlMs":5})",
       "theater_live_unavailable"},
      {R"("verb":"theater-live-reconcile","theaterLive":{"sessionId":"s","occupancyId":"o",)"
       R"("operatorAcknowledgement":"a"})",
       "theater_live_unavailable"},
  };
  for (const auto& [members, expected] : cases) {
    EXPECT_EQ(code_of(ask(node.socket_path, members)), expected) << members;
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
  while (daemon.next_line(1s)) {
  }
  // The missing digest is reported once, at start-up, with its code.
  std::vector<std::string> codes;
  std::istringstream lines(daemon.transcript());
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code failed;
    const auto value = json::parse(line, failed);
    const auto* event = value.is_object() ? value.as_object().if_contains("event") : nullptr;
    if (event != nullptr && *event == "theater-gateway-unavailable") {
      codes.emplace_back(value.at("code").as_string());
    }
  }
  EXPECT_EQ(codes, std::vector<std::string>{"theater_gateway_configuration_missing"})
      << daemon.transcript();
}

}  // namespace
