#include "agent/engine_door/engine_serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <atomic>
#include <string>
#include <vector>

#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::engine_serve {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::llm_engine_runner::EnginePromptMessage;
using kelvo_agent_core::llm_engine_runner::EnginePromptRequest;
using namespace std::chrono_literals;

std::string policy_with(std::string_view extra) {
  return R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0)" +
         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}

constexpr std::string_view kServing =
    R"("engineModels":true,"engineServe":true,"engineExternalInference":true)";

std::string completion(std::string_view content, std::string_view tokens,
                       std::string_view finish = "\"stop\"") {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + std::string(content) +
         R"(},"finish_reason":)" + std::string(finish) + R"(}],"usage":{"completion_tokens":)" +
         std::string(tokens) + "}}";
}

std::string outcome_text(const AskOutcome& outcome) {
  if (outcome) {
    return "answer " + outcome->text + " " + std::to_string(outcome->completion_tokens) +
           (outcome->truncated ? " truncated" : "");
  }
  return outcome.error().code + " " + bj::serialize(outcome.error().detail);
}

TEST(EngineServe, RequestBodies) {
  const EnginePromptRequest prompt{.prompt = "hi", .max_tokens = 64, .temperature_milli = 0};
  EXPECT_EQ(bj::serialize(chat_completion_body({.engine = "ollama", .key = "m", .engine_digest = {}}, prompt)),
            R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false,"temperature":0E0})");
  EnginePromptRequest turns{.prompt = "ignored", .max_tokens = 8, .temperature_milli = 700};
  turns.messages = std::vector<EnginePromptMessage>{{"system", "be brief"}, {"user", "q"}};
  const auto lm = chat_completion_body({.engine = "lm-studio", .key = "k", .engine_digest = {}}, turns);
  EXPECT_EQ(lm.at("ttl"), 300);
  EXPECT_EQ(lm.at("temperature").as_double(), 0.7);
  EXPECT_EQ(bj::serialize(lm.at("messages")),
            R"([{"content":"be brief","role":"system"},{"content":"q","role":"user"}])");
  turns.messages = std::vector<EnginePromptMessage>{};
  EXPECT_EQ(bj::serialize(chat_completion_body({.engine = "ollama", .key = "m", .engine_digest = {}}, turns)
                              .at("messages")),
            R"([{"content":"ignored","role":"user"}])");
}

TEST(EngineServe, AnswerParsing) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {completion("\"hello\"", "3"), "answer hello 3"},
      {completion("\"cut\"", "4096", "\"length\""), "answer cut 4096 truncated"},
      {completion("\"x\"", "4097"), R"(engine_answer_malformed {"detail":"completion_tokens above the bound"})"},
      {completion("\"x\"", "-1"), R"(engine_answer_malformed {"detail":"no usage.completion_tokens"})"},
      {completion("\"x\"", "1.5"), R"(engine_answer_malformed {"detail":"no usage.completion_tokens"})"},
      {completion("null", "1"), R"(engine_answer_malformed {"detail":"no message content"})"},
      {R"({"choices":[]})", R"(engine_answer_malformed {"detail":"no choices"})"},
      {"not json", R"(engine_answer_malformed {"detail":"not JSON"})"},
      {completion("\"" + std::string(262'145, 'a') + "\"", "1"),
       R"(engine_answer_too_large {"textBytes":262145})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_text(parse_chat_completion(c.body)), c.outcome);
  EXPECT_TRUE(parse_chat_completion(completion("\"" + std::string(262'144, 'a') + "\"", "1")));
}

TEST(EngineServe, ErrorDetails) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"model not found"}})", R"({"message":"model not found","status":404})"},
      {R"({"error":"no such model"})", R"({"message":"no such model","status":404})"},
      {R"({"error":{"code":1}})", R"({"message":null,"status":404})"},
      {"<html>", R"({"message":null,"status":404})"},
      {R"({"error":")" + std::string(300, 'e') + R"("})",
       R"({"message":")" + std::string(200, 'e') + R"(","status":404})"},
  };
  for (const Case& c : cases) EXPECT_EQ(bj::serialize(error_detail(404, c.body)), c.detail);
}

// One fake Ollama and a policy file; each ask runs on its own context.
class EngineAsk : public ::testing::Test {
 protected:
  EngineAsk() { set_policy(policy_with(kServing)); }

  void set_policy(const std::string& text) { policy_ = dir_.write("policy.json", text); }
  void set_chat(const std::string& route) {
    engine_.set_script(R"({"routes": {"GET /api/version": {"body": {"version": "1"}},
        "GET /api/tags": {"body": {"models": [{"name": "m", "digest": "aaaaaaaaaaaa"}, {"name": "big:cloud"}]}},
        "POST /v1/chat/completions": )" + route + "}}");
  }
  asio::awaitable<AskOutcome> ask(std::string key, std::uint16_t port,
                                  std::optional<std::string> digest = std::nullopt) {
    return ask_engine(policy_, {.engine = "ollama", .key = std::move(key), .engine_digest = std::move(digest)},
                      {.prompt = "hi", .max_tokens = 16, .temperature_milli = 500}, lookup_, port,
                      AskSettings{.residency = residency_, .blocking = &pool_, .exchange_limit = limit_});
  }
  std::string asked(std::string key, std::optional<std::uint16_t> port = std::nullopt,
                    std::optional<std::string> digest = std::nullopt) {
    asio::io_context io;
    auto done = asio::co_spawn(io, ask(std::move(key), port.value_or(engine_.port()), std::move(digest)),
                               asio::use_future);
    io.run();
    return outcome_text(done.get());
  }

  kelvo_test::TempDir dir_;
  std::filesystem::path policy_;
  kelvo_test::FakeEngine engine_{"ollama", 0, "{}"};
  asio::thread_pool pool_{1};
  std::shared_ptr<EngineResidency> residency_ = std::make_shared<EngineResidency>();
  // The fake engine's own process answers the lookup: scanning every process of a busy
  // machine twice per ask would make these tests slow, and the real lookup of this image is
  // shown by the inventory tests.
  engine_door::OwnerLookup lookup_ = [this](std::uint16_t port) -> listening_owner::ListeningOwner {
    if (port != engine_.port()) return std::unexpected(listening_owner::OwnerFailure::NoListener);
    return "ollama";
  };
  std::chrono::seconds limit_{300};
};

TEST_F(EngineAsk, SendsTheExactRequestAndReadsTheAnswer) {
  set_chat(R"({"body": )" + completion("\"pong\"", "2") + R"(, "chunked": true})");
  EXPECT_EQ(asked("m", std::nullopt, "aaaaaaaaaaaa"), "answer pong 2");
  const auto requests = engine_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& chat = requests.back();
  const std::string body = R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false,"temperature":5E-1})";
  EXPECT_EQ(chat.at("head").as_string(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(engine_.port()) +
                                 "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close");
  EXPECT_EQ(chat.at("body").as_string(), body);
}

TEST_F(EngineAsk, EachRefusalWithItsDetail) {
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
    closed = gone.local_endpoint().port();
  }
  const std::string port = std::to_string(engine_.port());
  set_chat(R"({"body": )" + completion("\"x\"", "1") + "}");
  EXPECT_EQ(asked("m", closed),
            R"(engine_image_not_an_engine {"image":null,"port":)" + std::to_string(closed) +
                R"(,"reason":"no_listener"})");
  EXPECT_EQ(asked("gone"), R"(engine_model_changed {"engine":"ollama","key":"gone"})");
  EXPECT_EQ(asked("m", std::nullopt, "bbbbbbbbbbbb"), R"(engine_model_changed {"engine":"ollama","key":"m"})");
  set_policy(policy_with(R"("engineModels":true,"engineServe":true)"));
  EXPECT_EQ(asked("big:cloud"),
            R"(engine_egress_not_allowed {"engine":"ollama","key":"big:cloud","location":"known-external"})");
  set_policy(policy_with(R"("engineModels":true)"));
  EXPECT_EQ(asked("m"), "engine_serve_consent_off {}");
  set_policy("not a policy");
  EXPECT_EQ(asked("m"), "engine_serve_consent_off {}");
  set_policy(policy_with(kServing));
  set_chat(R"({"status": 500, "bodyBytes": 1048577})");
  EXPECT_EQ(asked("m"), R"(engine_answer_too_large {"bytes":1048577})");
  set_chat(R"({"body": {"choices": []}})");
  EXPECT_EQ(asked("m"), R"(engine_answer_malformed {"detail":"no choices"})");
  set_chat(R"({"status": 404, "body": {"error": {"message": "model 'm' not found"}}})");
  EXPECT_EQ(asked("m"), R"(engine_refused_model {"message":"model 'm' not found","status":404})");
  set_chat(R"({"status": 200, "bodyBytes": 5242880})");
  EXPECT_EQ(asked("m"),
            R"(engine_unreachable {"error":"the loopback http response exceeds the bounded limit","image":"ollama","port":)" +
                port + "}");
  set_chat(R"({"endless": true})");
  EXPECT_EQ(asked("m"),
            R"(engine_unreachable {"error":"the loopback http response exceeds the bounded limit","image":"ollama","port":)" +
                port + "}");
  limit_ = std::chrono::seconds(1);
  set_chat(R"({"body": {}, "delay": 3})");
  EXPECT_EQ(asked("m"), R"(engine_answer_timeout {"image":"ollama","port":)" + port + R"(,"seconds":1})");
  // The owner seen with the connection open is not the one seen first.
  auto calls = std::make_shared<std::atomic<int>>(0);
  lookup_ = [calls](std::uint16_t) -> listening_owner::ListeningOwner {
    return ++*calls == 1 ? "ollama" : "ollama.exe";
  };
  set_chat(R"({"body": )" + completion("\"x\"", "1") + "}");
  EXPECT_EQ(asked("m"), R"(engine_image_not_an_engine {"image":"ollama.exe","port":)" + port +
                            R"(,"reason":"engine_owner_changed"})");
  lookup_ = [](std::uint16_t) -> listening_owner::ListeningOwner { return "ollama-wrapper"; };
  EXPECT_EQ(asked("m"), R"(engine_image_not_an_engine {"image":"ollama-wrapper","port":)" + port +
                            R"(,"reason":"image_not_an_engine"})");
}

TEST_F(EngineAsk, OneAskPerPortAndAnAbandonedAskFreesItsSlot) {
  set_chat(R"({"body": )" + completion("\"slow\"", "1") + R"(, "delay": 1.5})");
  asio::io_context io;
  asio::cancellation_signal abandon;
  auto first = asio::co_spawn(io, ask("m", engine_.port()),
                              asio::bind_cancellation_slot(abandon.slot(), asio::use_future));
  std::optional<std::string> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(io, 800ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto refused = co_await ask("m", engine_.port());
    second = outcome_text(refused);
    abandon.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  io.run();
  EXPECT_EQ(second, R"(engine_parallel_limit {"maxPoolRequests":1,"port":)" +
                        std::to_string(engine_.port()) + "}");
  std::string first_outcome = "abandoned";
  try {
    first_outcome = outcome_text(first.get());
  } catch (const std::exception&) {
    // Abandoned at its wait.
  }
  EXPECT_NE(first_outcome, "answer slow 1");
  // The abandoned ask gave its slot back.
  set_chat(R"({"body": )" + completion("\"again\"", "1") + "}");
  EXPECT_EQ(asked("m"), "answer again 1");
  // Different ports hold different slots.
  EXPECT_TRUE(Admission::acquire(residency_, 1));
  auto held = Admission::acquire(residency_, 2);
  EXPECT_TRUE(held);
  EXPECT_FALSE(Admission::acquire(residency_, 2));
}

}  // namespace
}  // namespace kelvo_agent::engine_serve
