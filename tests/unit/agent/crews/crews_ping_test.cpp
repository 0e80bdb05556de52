// "crews-connection-test" in process: the real key broker calls a fake provider and reports to
// the fake hub, both over loopback TLS, with the connection's key in a store in memory.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/collections/key_broker.hpp"
#include "agent/crews/crews_control.hpp"
#include "support/fake_hub.hpp"
#include "support/provider_keys_bed.hpp"
#include "unit/agent_core/client/client_test_support.hpp"

namespace kelvo_agent::crews_control {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kPingKey = "sk-test-PING0123456789abcdefghij";
const std::string kPingTag = R"("schemaVersion":"kelvo.contracts/1")";
constexpr std::string_view kPingWindow =
    R"({"windowId":"5e5e5e5e-1111-4222-8333-444444444444","label":"Monthly",)"
    R"("grantMicros":20000000,"cycleAnchorDay":1,"usedMicros":5,"heldMicros":0,)"
    R"("leftMicros":19999995,"reconciled":true,"anchor":null,"resetsOn":"2026-01-01",)"
    R"("outOfCreditUntil":null})";

struct EmittedLine {
  std::string event;
  bj::object fields;
};

class CrewsPing : public ::testing::Test {
 protected:
  void SetUp() override {
    cell_ = kelvo_test::test_hub_access(hub_.base_url(), hub_.ca_pem());
    build_runtime(40ms);
  }

  // Pauses between provider tries last `unit`.
  void build_runtime(std::chrono::milliseconds unit) {
    auto store = std::make_shared<kelvo_test::MemoryKeyStore>(kPingKey);
    auto broker = std::make_shared<key_broker::KeyBroker>(
        key_broker::KeyBroker::Settings{.provider_origin = provider_.base_url(),
                                        .pause_unit = unit,
                                        .store = store,
                                        .extra_roots = kelvo_test::der_roots(provider_.ca_pem())});
    runtime_ = std::make_shared<CrewsRuntime>(
        CrewsRuntime::Parts{.broker = std::move(broker),
                            .stage_directory = {},
                            .store = std::move(store),
                            .emit = [this](std::string_view event, const bj::object& fields) {
                              const std::lock_guard lock(emitted_mutex_);
                              emitted_.push_back({std::string(event), fields});
                            }});
  }

  // The hub lists the connection, hosted here and connected, with or without a window.
  void hub_lists(bool with_window) {
    hub_.script(
        {.method = "GET",
         .path = "/v1/agent/provider-connections",
         .body = "{" + kPingTag + R"(,"connections":[)" + connection_text(with_window) + "]}"});
  }

  std::string connection_text(bool with_window) const {
    return R"({"connectionId":")" + connection_.to_string() +
           R"(","kind":"provider-platform-api","provider":"anthropic","label":"Work",)"
           R"("status":"connected","hostNodeId":")" +
           node_.to_string() + R"(","storeKind":"macos-keychain","storeRef":")" +
           store_ref_.to_string() + "\"" +
           (with_window ? R"(,"window":)" + std::string(kPingWindow) : std::string()) +
           R"(,"repositories":[],"createdAt":"c"})";
  }

  void hub_takes_usage(int status, std::string body) {
    hub_.script({.method = "POST",
                 .path = "/v1/agent/provider-usage",
                 .status = status,
                 .body = std::move(body)});
  }

  void provider_answers(kelvo_test::HubAnswer answer) {
    provider_.reset();
    answer.method = "POST";
    answer.path = "/v1/messages";
    provider_.script(answer);
  }

  CrewsBody body() const {
    CrewsBody body;
    body.connection_id = connection_;
    body.model_id = "claude-haiku-5-5";
    return body;
  }

  bj::object test_once() {
    return kelvo_test::run_awaitable(connection_test(runtime_, body(), node_, cell_));
  }

  std::vector<EmittedLine> emitted() {
    const std::lock_guard lock(emitted_mutex_);
    return emitted_;
  }

  kelvo_test::FakeHub provider_;
  kelvo_test::FakeHub hub_;
  std::shared_ptr<control::HubAccessCell> cell_;
  std::shared_ptr<CrewsRuntime> runtime_;
  std::mutex emitted_mutex_;
  std::vector<EmittedLine> emitted_;
  Uuid node_ = Uuid::generate_v4();
  Uuid connection_ = Uuid::generate_v4();
  Uuid store_ref_ = Uuid::generate_v4();
};

const std::string kPingContinue =
    "{" + kPingTag +
    R"(,"recorded":true,"verdict":"continue","nextMaxInputTokens":30000,)"
    R"("nextMaxOutputTokens":2048})";

TEST_F(CrewsPing, ReceiptAndAnswerFollowTheCallsOutcome) {
  const bj::value window = window_json(
      *kelvo_support::json::read<protocol::ProviderWindowView>(std::string(kPingWindow)));
  const struct {
    const char* name;
    kelvo_test::HubAnswer provider;
    int hub_status;
    std::string hub_body;
    bool with_window;
    // The receipt's "answer", "refusalCategory", "verdict" and "reason".
    bj::value answer, category, verdict, reason;
    bj::value input_tokens, output_tokens;
  } cases[] = {
      {"measured",
       {.status = 200,
        .headers = {{"request-id", "req_0123"}, {"anthropic-ratelimit-requests-limit", "50"}},
        .body = R"({"model":"claude-haiku-5-5","stop_reason":"end_turn",)"
                R"("content":[{"type":"text","text":"ready"}],)"
                R"("usage":{"input_tokens":12,"output_tokens":3}})"},
       200,
       kPingContinue,
       true,
       "end_turn",
       nullptr,
       "continue",
       nullptr,
       12,
       3},
      {"200 without usage",
       {.status = 200, .body = R"({"model":"claude-haiku-5-5","stop_reason":"end_turn"})"},
       200,
       kPingContinue,
       true,
       "lost",
       nullptr,
       "continue",
       nullptr,
       nullptr,
       nullptr},
      {"hub cannot take the report",
       {.status = 200,
        .body = R"({"stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":1}})"},
       503,
       R"({"code":"unavailable"})",
       true,
       "withheld",
       nullptr,
       "stop",
       "hub-silent",
       4,
       1},
      {"refusal with its category",
       {.status = 200,
        .body = R"({"stop_reason":"refusal","stop_details":{"category":"cyber"},)"
                R"("usage":{"input_tokens":9,"output_tokens":0}})"},
       200,
       "{" + kPingTag + R"(,"recorded":true,"verdict":"stop","reason":"ceiling"})",
       false,
       "refusal",
       "cyber",
       "stop",
       "ceiling",
       9,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_runtime(40ms);
    {
      const std::lock_guard lock(emitted_mutex_);
      emitted_.clear();
    }
    hub_.reset();
    hub_lists(c.with_window);
    hub_takes_usage(c.hub_status, c.hub_body);
    provider_answers(c.provider);

    const auto answer = test_once();
    EXPECT_EQ(answer, (bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                                  {"status", "ok"},
                                  {"inputTokens", c.input_tokens},
                                  {"outputTokens", c.output_tokens},
                                  {"verdict", c.verdict},
                                  {"reason", c.reason},
                                  {"window", c.with_window ? window : bj::value(nullptr)}}))
        << bj::serialize(answer);
    const auto lines = emitted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].event, "crews-connection-tested");
    const auto& receipt = lines[0].fields;
    EXPECT_EQ(receipt.at("connectionId"), bj::value(connection_.to_string()));
    EXPECT_EQ(receipt.at("answer"), c.answer);
    EXPECT_EQ(receipt.at("refusalCategory"), c.category);
    EXPECT_EQ(receipt.at("verdict"), c.verdict);
    EXPECT_EQ(receipt.at("reason"), c.reason);
    EXPECT_EQ(receipt.at("attempts"), 1);
    EXPECT_EQ(receipt.size(), 8u);
    EXPECT_EQ(bj::serialize(receipt).find(kPingKey), std::string::npos);
    EXPECT_EQ(runtime_->pings_in_flight(), 0u);
    ASSERT_EQ(provider_.requests().size(), 1u);
    EXPECT_EQ(provider_.requests()[0].header("x-api-key"), kPingKey);
  }
  // The measured call's request id and rate-limit header count.
  hub_.reset();
  hub_lists(true);
  hub_takes_usage(200, kPingContinue);
  provider_answers(cases[0].provider);
  emitted_.clear();
  (void)test_once();
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].fields.at("providerRequestId"), "req_0123");
  EXPECT_EQ(emitted()[0].fields.at("rateLimitHeaders"), 1);
}

// Two tests of the connection wait between tries when its revoke comes: both end cancelled,
// with no receipt and no second send, and the registry is empty after them.
TEST_F(CrewsPing, ARevokeCancelsEveryTestOfItsConnectionMidWait) {
  // Waits far longer than the revoke's trip to the hub on a loaded machine, so it always comes
  // mid-wait; the cancel ends them at once.
  build_runtime(30s);
  hub_lists(true);
  hub_.script({.method = "POST",
               .path = "/v1/agent/provider-connections/" + connection_.to_string() + "/revoke",
               .body = "{" + kPingTag + R"(,"status":"revoked","connectionId":")" +
                       connection_.to_string() + "\"}"});
  provider_answers({.status = 529, .body = R"({"error":{"type":"overloaded_error"}})"});

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<bj::object> tests;
  std::optional<bj::object> revoke;
  // Each test reads this body by reference while it runs.
  const CrewsBody ping_body = body();
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        io, connection_test(runtime_, ping_body, node_, cell_),
        [&](std::exception_ptr, bj::object answer) { tests.push_back(std::move(answer)); });
  }
  std::thread io_thread([&] { io.run(); });
  // Both first tries have been answered: the tests now pause before their second.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (provider_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime_->pings_in_flight(), 2u);
  CrewsBody revoke_body;
  revoke_body.connection_id = connection_;
  boost::asio::co_spawn(
      io, respond_with(runtime_, "crews-connection-revoke", cell_, revoke_body, node_),
      [&](std::exception_ptr, bj::object answer) {
        revoke = std::move(answer);
        guard.reset();
      });
  io_thread.join();

  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->at("status"), "revoked") << bj::serialize(*revoke);
  ASSERT_EQ(tests.size(), 2u);
  for (const auto& answer : tests) {
    EXPECT_EQ(answer.at("code"), "provider_call_cancelled") << bj::serialize(answer);
  }
  EXPECT_EQ(provider_.requests().size(), 2u);
  for (const auto& line : emitted()) EXPECT_NE(line.event, "crews-connection-tested");
  EXPECT_EQ(runtime_->pings_in_flight(), 0u);
}

}  // namespace
}  // namespace kelvo_agent::crews_control
