// The broker's calls against a fake provider and the fake hub, both over loopback TLS with the
// test CA, with a key store in memory and a short pause unit.

#include "agent/collections/key_broker.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "agent/collections/key_broker_shape.hpp"
#include "support/fake_hub.hpp"
#include "support/provider_keys_bed.hpp"
#include "unit/agent_core/client/client_test_support.hpp"

namespace kelvo_agent::key_broker {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using kelvo_agent_core::protocol::ProviderConnectionStatus;
using kelvo_agent_core::protocol::ProviderConnectionView;
using Kind = BrokerRefusal::Kind;

const std::string kKey = "sk-test-ABCDEFGHIJKLMNOP0123456789";
constexpr auto kUnit = 40ms;

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    cell_ = kelvo_test::test_hub_access(hub_.base_url(), hub_.ca_pem());
    fresh_broker();
  }

  void fresh_broker() {
    broker_ = std::make_unique<KeyBroker>(
        KeyBroker::Settings{.provider_origin = provider_.base_url(),
                            .pause_unit = kUnit,
                            .store = std::make_shared<kelvo_test::MemoryKeyStore>(kKey),
                            .extra_roots = kelvo_test::der_roots(provider_.ca_pem())});
    relist();
  }

  void relist() {
    ProviderConnectionView view;
    view.connection_id = connection_;
    view.status = ProviderConnectionStatus::Connected;
    view.host_node_id = node_;
    view.store_ref = store_ref_;
    std::vector<ProviderConnectionView> views{view};
    broker_->book()->learn_connections(views, node_);
  }

  void provider_answers(std::vector<kelvo_test::HubAnswer> answers) {
    provider_.reset();
    for (auto& answer : answers) {
      answer.method = "POST";
      answer.path = "/v1/messages";
      answer.queue = true;
      provider_.script(answer);
    }
  }

  void hub_answers(int status, std::string body) {
    hub_.reset();
    hub_.script({.method = "POST",
                 .path = "/v1/agent/provider-usage",
                 .status = status,
                 .body = std::move(body)});
  }

  std::expected<BrokerReply, BrokerRefusal> call(bj::object request, const CallScope& scope) {
    return kelvo_test::run_awaitable(
        broker_->call_messages(cell_->current(), scope, std::move(request), nullptr));
  }

  std::vector<bj::object> reports() const {
    std::vector<bj::object> seen;
    for (const auto& request : hub_.requests()) {
      if (request.path == "/v1/agent/provider-usage") {
        EXPECT_EQ(request.body.find(kKey), std::string::npos);
        seen.push_back(bj::parse(request.body).as_object());
      }
    }
    return seen;
  }

  std::size_t provider_calls() const { return provider_.requests().size(); }

  kelvo_test::FakeHub provider_;
  kelvo_test::FakeHub hub_;
  std::shared_ptr<control::HubAccessCell> cell_;
  std::unique_ptr<KeyBroker> broker_;
  Uuid node_ = Uuid::generate_v4();
  Uuid connection_ = Uuid::generate_v4();
  Uuid store_ref_ = Uuid::generate_v4();
  CallScope test_scope_{.connection_id = connection_};
};

const std::string kContinue =
    R"({"schemaVersion":"kelvo.contracts/1","recorded":true,"verdict":"continue",)"
    R"("nextMaxInputTokens":30000,"nextMaxOutputTokens":2048})";

TEST_F(Broker, TheConnectionTestIsDeliveredAndItsUsageReported) {
  hub_answers(200, kContinue);
  provider_answers(
      {{.status = 200,
        .headers = {{"request-id", "req_0123"}, {"anthropic-ratelimit-requests-limit", "50"}},
        .body = R"({"model":"claude-haiku-5-5","stop_reason":"end_turn",)"
                R"("content":[{"type":"text","text":"ready"}],)"
                R"("usage":{"input_tokens":12,"output_tokens":3}})"}});
  auto reply = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  ASSERT_TRUE(reply) << reply.error().cause();
  ASSERT_TRUE(reply->answer);
  ASSERT_TRUE(std::holds_alternative<Delivered>(*reply->answer));
  EXPECT_EQ(std::get<Delivered>(*reply->answer).stop_reason, "end_turn");
  EXPECT_EQ(reply->verdict, CallVerdict::proceed({2048, 30000}));
  EXPECT_EQ(reply->rate_headers, (Headers{{"anthropic-ratelimit-requests-limit", "50"}}));
  EXPECT_EQ(broker_->book()->bounds_for(std::nullopt), (NextCallBounds{2048, 30000}));

  const auto sent = provider_.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header("x-api-key"), kKey);
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(bj::parse(sent[0].body).at("max_tokens"), 32);
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 1U);
  std::vector<std::string> keys;
  for (const auto& kv : seen[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "connectionId", "instanceId", "leaseId", "runId",
                      "providerRequestId", "model", "measured", "inputTokens", "outputTokens",
                      "cacheWrite5mTokens", "cacheWrite1hTokens", "cacheReadTokens",
                      "serverToolUses", "iterations", "observedAt"}));
  EXPECT_EQ(seen[0].at("providerRequestId"), "req_0123");
  EXPECT_EQ(seen[0].at("instanceId"), nullptr);
  EXPECT_EQ(seen[0].at("inputTokens"), 12);
}

// The provider's answers are read up to 32 MiB, past the transport's own 4 MiB default; one byte
// more and the call counts as lost, reported with its bounds.
TEST_F(Broker, AnswersAreReadUpTo32MiB) {
  constexpr std::size_t kBound = 32U * 1024U * 1024U;
  const std::string head = R"({"stop_reason":"end_turn","content":[{"type":"text","text":")";
  const std::string tail = R"("}],"usage":{"input_tokens":7,"output_tokens":5}})";
  for (const std::size_t size : {kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    hub_answers(200, kContinue);
    provider_answers(
        {{.status = 200, .body = head + std::string(size - head.size() - tail.size(), 'x') + tail}});
    auto reply = call(test_ping_body("claude-haiku-5-5"), test_scope_);
    ASSERT_TRUE(reply) << reply.error().cause();
    const auto seen = reports();
    ASSERT_EQ(seen.size(), 1U);
    if (size == kBound) {
      ASSERT_TRUE(reply->answer);
      EXPECT_TRUE(std::holds_alternative<Delivered>(*reply->answer));
      EXPECT_EQ(seen[0].at("measured"), true);
      EXPECT_EQ(seen[0].at("outputTokens"), 5);
    } else {
      EXPECT_FALSE(reply->answer);
      EXPECT_EQ(seen[0].at("measured"), false);
    }
  }
}

TEST_F(Broker, ProviderRefusalsRetryWithinTheirBounds) {
  hub_answers(200, kContinue);
  provider_answers({{.status = 529, .body = R"({"error":{"type":"overloaded_error"}})"}});
  const auto started = std::chrono::steady_clock::now();
  auto overloaded = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(overloaded);
  EXPECT_EQ(overloaded.error(), BrokerRefusal::overloaded(529));
  EXPECT_EQ(provider_calls(), 4U);
  EXPECT_GE(took, 7 * kUnit);  // pauses of 1, 2 and 4 units
  EXPECT_TRUE(reports().empty());

  provider_answers({{.status = 429, .headers = {{"retry-after", "61"}}, .body = "{}"}});
  auto limited = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), BrokerRefusal::rate_limited(61));
  EXPECT_EQ(provider_calls(), 1U);

  // A rejected key needs the owner, and a relist with the same storeRef keeps it so.
  provider_answers({{.status = 401, .body = R"({"error":{"type":"authentication_error"}})"}});
  auto rejected = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), Kind::NeedsAttention);
  relist();
  auto again = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  EXPECT_EQ(again.error().kind(), Kind::NeedsAttention);
  EXPECT_EQ(provider_calls(), 1U);
  for (const auto& refusal : {overloaded.error(), limited.error(), rejected.error()}) {
    EXPECT_EQ(refusal.cause().find(kKey), std::string::npos);
  }
}

TEST_F(Broker, UnrecordedUsageHoldsTheKeyAndLostCallsReportTheirBounds) {
  const CallScope scope{.instance_id = Uuid::generate_v4(),
                        .run_id = Uuid::generate_v4(),
                        .connection_id = connection_};
  // 200 without usage: reported as lost, with the sent size and the capped max_tokens.
  hub_answers(200, kContinue);
  provider_answers({{.status = 200, .body = R"({"model":"claude-haiku-5-5"})"}});
  auto request = test_ping_body("claude-haiku-5-5");
  request["max_tokens"] = 100000;
  auto lost = call(request, scope);
  ASSERT_TRUE(lost) << lost.error().cause();
  EXPECT_FALSE(lost->answer);
  const auto sent_body = provider_.requests().at(0).body;
  EXPECT_EQ(bj::parse(sent_body).at("max_tokens"), 4096);
  auto seen = reports();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].at("measured"), false);
  EXPECT_EQ(seen[0].at("inputBytesBound"), sent_body.size());
  EXPECT_EQ(seen[0].at("maxOutputTokens"), 4096);
  EXPECT_TRUE(seen[0].at("providerRequestId").as_string().starts_with("local-"));

  // The hub answers 503 three times: the report is held and the run stops as hub-silent.
  hub_answers(503, R"({"code":"unavailable"})");
  provider_answers(
      {{.status = 200,
        .body = R"({"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"}});
  auto silent = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->verdict, CallVerdict::stop(LocalStop::HubSilent));
  EXPECT_TRUE(std::holds_alternative<Withheld>(*silent->answer));
  EXPECT_EQ(reports().size(), 3U);
  EXPECT_EQ(broker_->book()->held_count(), 1U);

  // The next call tries the held report once, then refuses; a shape fault refuses first.
  auto outside = test_ping_body("claude-haiku-5-5");
  outside["stream"] = true;
  EXPECT_EQ(call(outside, test_scope_).error().kind(), Kind::OutsideShape);
  auto unreported = call(test_ping_body("claude-haiku-5-5"), test_scope_);
  ASSERT_FALSE(unreported);
  EXPECT_EQ(unreported.error().kind(), Kind::UsageUnreported);
  EXPECT_EQ(provider_calls(), 1U);

  // Once the hub records it, calls go on.
  hub_answers(200, kContinue);
  EXPECT_TRUE(kelvo_test::run_awaitable(broker_->send_held_reports(cell_->current(), connection_)));
  EXPECT_EQ(broker_->book()->held_count(), 0U);
}

}  // namespace
}  // namespace kelvo_agent::key_broker
