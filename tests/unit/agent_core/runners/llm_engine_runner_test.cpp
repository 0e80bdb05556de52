#include "agent_core/runners/llm_engine_runner.hpp"

#include <gtest/gtest.h>

#include "unit/agent_core/protocol/golden.hpp"
#include "unit/agent_core/protocol/record_checks.hpp"
#include "runner_documents.hpp"

namespace kelvo_agent_core::llm_engine_runner {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::json_list;
using kelvo_test::json_text;
using kelvo_test::padded_to;
using runner::RunnerError;

const kelvo_test::JsonFields kPrompt{{"schemaVersion", json_text("kelvo.llm-prompt/1")},
                                     {"prompt", json_text("hello")},
                                     {"maxTokens", "64"},
                                     {"temperatureMilli", "700"}};

std::string turn(std::string_view role, std::string_view content) {
  return R"({"role":)" + json_text(role) + R"(,"content":)" + json_text(content) + "}";
}

TEST(EnginePromptRequest, RoundTripsWithItsTurnsInOrder) {
  const auto request =
      kelvo_test::expect_golden<EnginePromptRequest>("protocol/engine_prompt_request.json");
  const auto parsed =
      parse_engine_prompt_request(kelvo_test::fixture_text("protocol/engine_prompt_request.json"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, request);
  const std::vector<EnginePromptMessage> expected{{"system", "Be brief."}, {"user", "hello"}};
  EXPECT_EQ(parsed->turns(), expected);
}

TEST(EnginePromptRequest, APoolPromptIsOneUserTurnCarryingThePrompt) {
  const std::string pool = kelvo_test::fixture_text("protocol/llm_prompt_request.json");
  const auto without = parse_engine_prompt_request(pool);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->messages.has_value());
  const std::vector<EnginePromptMessage> one{{"user", "Summarise:\n\"a\\b\"\t\xC3\xA9"}};
  EXPECT_EQ(without->turns(), one);
  // Written back, it is the pool document again: absent turns are left out.
  EXPECT_EQ(kelvo_support::json::write(*without), pool);

  std::string with_null = pool;
  with_null.insert(with_null.size() - 1, R"(,"messages":null)");
  const auto null_turns = parse_engine_prompt_request(with_null);
  ASSERT_TRUE(null_turns.has_value());
  EXPECT_EQ(*null_turns, *without);
}

TEST(ParseEnginePromptRequest, RefusesEveryBrokenRuleAsTheEngineBindingError) {
  EXPECT_EQ(runner::message(RunnerError::EngineBindingInvalid),
            "the engine binding on the grant is missing, malformed, or out of bounds");
  const auto with_turns = [](std::initializer_list<std::string> turns) {
    std::string list = "[";
    for (const auto& t : turns) list += (list.size() > 1 ? "," : "") + t;
    return kPrompt.with("messages", list + "]").text();
  };
  kelvo_test::expect_verdicts(
      parse_engine_prompt_request,
      {
          {"the base document", kPrompt.text(), true},
          {"every role",
           with_turns({turn("system", "s"), turn("user", "u"), turn("assistant", "a")}), true},
          {"empty input", "", false},
          {"not JSON", "hello", false},
          {"something after the value", kPrompt.text() + "x", false},
          {"unknown key", kPrompt.with("stream", "true").text(), false},
          {"duplicate key", kPrompt.plus("maxTokens", "64").text(), false},
          {"missing prompt", kPrompt.without("prompt").text(), false},
          {"next tag", kPrompt.with("schemaVersion", json_text("kelvo.llm-prompt/2")).text(),
           false},
          {"0 tokens", kPrompt.with("maxTokens", "0").text(), false},
          {"temperature 2,001", kPrompt.with("temperatureMilli", "2001").text(), false},
          {"empty prompt", kPrompt.with("prompt", json_text("")).text(), false},
          {"empty turn list", kPrompt.with("messages", "[]").text(), false},
          {"turns not a list", kPrompt.with("messages", turn("user", "u")).text(), false},
          {"role tool", with_turns({turn("tool", "t")}), false},
          {"role in capitals", with_turns({turn("User", "u")}), false},
          {"empty content", with_turns({turn("user", "u"), turn("assistant", "")}), false},
          {"turn with a name", with_turns({R"({"role":"user","content":"u","name":"n"})"}), false},
          {"turn without content", with_turns({R"({"role":"user"})"}), false},
          {"turn with content null", with_turns({R"({"role":"user","content":null})"}), false},
          {"turn content not text", with_turns({R"({"role":"user","content":["u"]})"}), false},
      },
      RunnerError::EngineBindingInvalid);
}

TEST(ParseEnginePromptRequest, LimitsHoldAtTheirEdges) {
  const auto turns_of = [](std::size_t count, std::size_t content_bytes) {
    return kPrompt.with("messages", json_list(count, turn("user", std::string(content_bytes, 'x'))))
        .text();
  };
  const auto prompt_of = [](std::size_t bytes) {
    return kPrompt.with("prompt", json_text(std::string(bytes, 'p'))).text();
  };
  // A long prompt and long turns, so padding to the document bound needs only white space.
  const std::string large =
      kPrompt.with("prompt", json_text(std::string(65'536, 'p')))
          .with("messages", json_list(2, turn("user", std::string(32'768, 'x'))))
          .text();
  kelvo_test::expect_verdicts(
      parse_engine_prompt_request,
      {
          {"1 turn", turns_of(1, 1), true},
          {"63 turns", turns_of(63, 1), true},
          {"64 turns", turns_of(64, 1), true},
          {"65 turns", turns_of(65, 1), false},
          {"turns of 65,535 bytes in all", turns_of(1, 65'535), true},
          {"turns of 65,536 bytes in all", turns_of(2, 32'768), true},
          {"turns of 65,538 bytes in all, each within", turns_of(2, 32'769), false},
          {"prompt of 65,535 bytes", prompt_of(65'535), true},
          {"prompt of 65,536 bytes", prompt_of(65'536), true},
          {"prompt of 65,537 bytes", prompt_of(65'537), false},
          {"document of 262,143 bytes", padded_to(large, 262'143), true},
          {"document of 262,144 bytes", padded_to(large, 262'144), true},
          {"document of 262,145 bytes", padded_to(large, 262'145), false},
      },
      RunnerError::EngineBindingInvalid);
}

TEST(LlmEngineGeneratedResult, RoundTripsAndRefusesAPoolResult) {
  const auto result = kelvo_test::expect_golden<LlmEngineGeneratedResult>(
      "protocol/llm_engine_generated_result.json");
  EXPECT_EQ(result.engine_model.engine_digest, "a80c4f17acd5");
  kelvo_test::expect_refused<LlmEngineGeneratedResult>(
      kelvo_test::fixture_text("protocol/llm_generated_result.json"), ErrorKind::UnknownKey,
      "`modelDigest`");
  kelvo_test::expect_refused<LlmEngineGeneratedResult>(
      R"({"schemaVersion":"s","text":"t","tokensGenerated":1,"truncated":false,)"
      R"("engineModel":{"engine":"ollama","key":"k","license":{}}})",
      ErrorKind::UnknownKey, "engineModel");
}

TEST(EngineDigest, IsPlainLowercaseHexOf12To128Digits) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"0123456789ab", true},
      {std::string(128, 'f'), true},
      {"0123456789a", false},
      {std::string(129, 'f'), false},
      {"0123456789aB", false},
      {"sha256:" + std::string(64, 'a'), false},
      {"", false},
  };
  for (const auto& [text, well_formed] : cases) {
    EXPECT_EQ(engine_digest_is_well_formed(text), well_formed) << text;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::llm_engine_runner
