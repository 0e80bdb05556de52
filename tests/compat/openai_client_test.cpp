// The OpenAI client library and curl against the gateway of the real daemon, whose model list
// comes from the fake hub over TLS; the client's key is a placeholder the owner allows once.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../integration/owner_node_fixture.hpp"
#include "agent/control/control_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using kelvo_test::owner_node::kAgent;

const fs::path kOpenAiClient = KELVO_OPENAI_CLIENT_DIR;
constexpr std::string_view kPlaceholderKey = "sk-local-placeholder-key";

bj::object openai_control(const fs::path& socket, std::string_view verb, bj::object app = {}) {
  bj::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
  if (!app.empty()) request["app"] = std::move(app);
  auto answer = kelvo_agent::control_client::request(socket, request, 5s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

// Reads event lines until `name`.
std::optional<bj::object> openai_event(kelvo_test::RunningProcess& agent, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = agent.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    boost::system::error_code error;
    auto value = bj::parse(*line, error);
    if (error || !value.is_object()) continue;
    if (const auto* event = value.as_object().if_contains("event"); event && event->is_string() && event->as_string() == name) {
      return value.as_object();
    }
  }
  return std::nullopt;
}

bj::object last_json_line(const std::string& out) {
  const auto start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return bj::parse(out.substr(start == std::string::npos ? 0 : start + 1)).as_object();
}

kelvo_test::Finished models_list(const std::string& base_url) {
  return kelvo_test::run_process(
      KELVO_NODE, {KELVO_NODE, (kOpenAiClient / "models.mjs").string(), base_url,
                   std::string(kPlaceholderKey)},
      {{"PATH", "/usr/bin:/bin"}});
}

TEST(OpenAiClient, ModelsListShowsTheHubsChatModelsOnceTheOwnerAllowsTheKey) {
  kelvo_test::Node node;
  std::ofstream(node.policy_path)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
  node.answer("/v1/agent/consume/models", 200,
              R"({"schemaVersion":"kelvo.contracts/1","poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
              R"("generatedAt":"t","candidateCount":2,"fitBasis":"f","trustBasis":"b",)"
              R"("models":[{"digest":"sha256:aa","kind":"chat","name":"llama","contextLength":8192},)"
              R"({"digest":"sha256:ee","kind":"embedding","name":"embed"}],"notInstalled":[]})");
  auto agent = std::make_unique<kelvo_test::RunningProcess>(
      kAgent, std::vector<std::string>{kAgent, "run"}, node.env());
  const auto bound = openai_event(*agent, "app-gateway-bound");
  ASSERT_TRUE(bound) << agent->transcript();
  const auto base_url =
      "http://127.0.0.1:" + std::to_string(bound->at("port").to_number<int>()) + "/v1";

  // The first use asks the owner and the library raises the gateway's 401.
  const auto pending = models_list(base_url);
  ASSERT_EQ(pending.status, 0) << pending.err;
  const auto refused = last_json_line(pending.out).at("error").as_object();
  EXPECT_EQ(refused.at("name"), "AuthenticationError");
  EXPECT_EQ(refused.at("status"), 401);

  const auto asks = openai_control(node.socket_path, "status").at("apps").at("pending").as_array();
  ASSERT_EQ(asks.size(), 1U);
  EXPECT_EQ(openai_control(node.socket_path, "app-approve",
                           {{"requestId", asks[0].at("requestId")}}).at("status"), "ok");

  const auto listed = models_list(base_url);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto models = last_json_line(listed.out).at("models").as_array();
  ASSERT_EQ(models.size(), 1U) << listed.out;
  EXPECT_EQ(models[0].at("id"), "sha256:aa");
  EXPECT_EQ(models[0].at("object"), "model");
  EXPECT_EQ(models[0].at("owned_by"), "pool");
  EXPECT_EQ(models[0].at("context_length"), 8192);
  EXPECT_TRUE(models[0].at("created").is_null());

  const auto curl = kelvo_test::run_process(
      "/usr/bin/curl", {"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer " + std::string(kPlaceholderKey),
                        base_url + "/models"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out.find(' '), std::string::npos) << "compact JSON";
  const auto body = bj::parse(curl.out).as_object();
  EXPECT_EQ(body.at("object"), "list");
  EXPECT_EQ(body.at("data").as_array().size(), 1U);
  EXPECT_LT(curl.out.find("\"data\""), curl.out.find("\"kelvo\""));

  // A hub that cannot list answers in the library's own error class with the hub's code.
  node.answer("/v1/agent/consume/models", 429,
              R"({"code":"consume_rate_limited","cause":"slow down","retryAfterSeconds":3})");
  const auto limited = models_list(base_url);
  const auto error = last_json_line(limited.out).at("error").as_object();
  EXPECT_EQ(error.at("name"), "RateLimitError") << limited.out;
  EXPECT_EQ(error.at("status"), 429);
  EXPECT_EQ(error.at("code"), "consume_rate_limited");
  EXPECT_EQ(error.at("type"), "rate_limit_error");

  agent->signal(SIGTERM);
  EXPECT_TRUE(openai_event(*agent, "shutdown")) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

}  // namespace
