#include "agent_core/runners/llm_generate_runner.hpp"

#include <gtest/gtest.h>

#include "unit/agent_core/protocol/golden.hpp"
#include "unit/agent_core/protocol/record_checks.hpp"
#include "runner_documents.hpp"

namespace kelvo_agent_core::llm_generate_runner {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::json_text;
using kelvo_test::padded_to;
using runner::RunnerError;

const kelvo_test::JsonFields kPrompt{{"schemaVersion", json_text(LLM_PROMPT_VERSION)},
                                     {"prompt", json_text("hello")},
                                     {"maxTokens", "64"},
                                     {"temperatureMilli", "700"}};

TEST(LlmPromptRequest, RoundTripsAndParsesToTheSameRequest) {
  const auto request =
      kelvo_test::expect_golden<LlmPromptRequest>("protocol/llm_prompt_request.json");
  const auto parsed =
      parse_prompt_request(kelvo_test::fixture_text("protocol/llm_prompt_request.json"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, request);
  EXPECT_EQ(kelvo_support::json::write(LlmPromptRequest{.prompt = "p", .max_tokens = 1}),
            R"({"schemaVersion":"kelvo.llm-prompt/1","prompt":"p","maxTokens":1,)"
            R"("temperatureMilli":0})");
}

TEST(ParsePromptRequest, RefusesEveryBrokenRuleAsTheLlmBindingError) {
  EXPECT_EQ(runner::message(RunnerError::LlmBindingInvalid),
            "the llm binding on the grant is missing, malformed, or out of bounds");
  const std::string fits = kPrompt.text();
  kelvo_test::expect_verdicts(
      parse_prompt_request,
      {
          {"the base document", fits, true},
          {"white space after the value", "\n " + fits + " \r\n\t", true},
          {"empty input", "", false},
          {"not JSON", "prompt: hello", false},
          {"a second value after the first", fits + fits, false},
          {"a list, not an object", "[" + fits + "]", false},
          {"chat turns are the engine's", kPrompt.with("messages", "[]").text(), false},
          {"unknown key", kPrompt.with("seed", "1").text(), false},
          {"duplicate key", kPrompt.plus("prompt", json_text("again")).text(), false},
          {"missing temperature", kPrompt.without("temperatureMilli").text(), false},
          {"required prompt as null", kPrompt.with("prompt", "null").text(), false},
          {"tokens as text", kPrompt.with("maxTokens", "\"64\"").text(), false},
          {"negative tokens", kPrompt.with("maxTokens", "-1").text(), false},
          {"fractional tokens", kPrompt.with("maxTokens", "1.5").text(), false},
          {"tokens with an exponent", kPrompt.with("maxTokens", "1e3").text(), false},
          {"tokens beyond 32 bits", kPrompt.with("maxTokens", "4294967296").text(), false},
          {"next tag", kPrompt.with("schemaVersion", json_text("kelvo.llm-prompt/2")).text(),
           false},
          {"tag in capitals", kPrompt.with("schemaVersion", json_text("KELVO.LLM-PROMPT/1")).text(),
           false},
          {"empty prompt", kPrompt.with("prompt", json_text("")).text(), false},
          {"prompt of one space", kPrompt.with("prompt", json_text(" ")).text(), true},
      },
      RunnerError::LlmBindingInvalid);
}

TEST(ParsePromptRequest, LimitsHoldAtTheirEdges) {
  const std::string fits = kPrompt.text();
  kelvo_test::expect_verdicts(
      parse_prompt_request,
      {
          {"0 tokens", kPrompt.with("maxTokens", "0").text(), false},
          {"1 token", kPrompt.with("maxTokens", "1").text(), true},
          {"4,095 tokens", kPrompt.with("maxTokens", "4095").text(), true},
          {"4,096 tokens", kPrompt.with("maxTokens", "4096").text(), true},
          {"4,097 tokens", kPrompt.with("maxTokens", "4097").text(), false},
          {"temperature 0", kPrompt.with("temperatureMilli", "0").text(), true},
          {"temperature 1,999", kPrompt.with("temperatureMilli", "1999").text(), true},
          {"temperature 2,000", kPrompt.with("temperatureMilli", "2000").text(), true},
          {"temperature 2,001", kPrompt.with("temperatureMilli", "2001").text(), false},
          {"document of 65,535 bytes", padded_to(fits, 65'535), true},
          {"document of 65,536 bytes", padded_to(fits, 65'536), true},
          {"document of 65,537 bytes", padded_to(fits, 65'537), false},
      },
      RunnerError::LlmBindingInvalid);
}

TEST(LlmGeneratedResult, RoundTripsAndRefusesAnEngineResult) {
  kelvo_test::expect_golden<LlmGeneratedResult>("protocol/llm_generated_result.json");
  // An engine-answered result is not a pool result: its model is named otherwise.
  kelvo_test::expect_refused<LlmGeneratedResult>(
      kelvo_test::fixture_text("protocol/llm_engine_generated_result.json"), ErrorKind::UnknownKey,
      "`engineModel`");
}

TEST(BindingForms, DigestAndEndpointTextsAreExactlyLowercaseHex) {
  const std::string hex64(64, 'f');
  struct Case {
    std::string text;
    bool digest;
    bool endpoint;
  };
  const std::vector<Case> cases{
      {"sha256:" + hex64, true, false},
      {hex64, false, true},
      {"sha256:" + std::string(63, 'f') + "F", false, false},
      {std::string(63, 'f') + "F", false, false},
      {"sha256:" + std::string(63, 'f'), false, false},
      {"sha256:" + std::string(65, 'f'), false, false},
      {std::string(63, '0'), false, false},
      {std::string(65, '0'), false, false},
      {"SHA256:" + hex64, false, false},
      {"sha256:" + std::string(63, 'f') + "g", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_is_well_formed(c.text), c.digest) << c.text;
    EXPECT_EQ(endpoint_id_is_well_formed(c.text), c.endpoint) << c.text;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::llm_generate_runner
