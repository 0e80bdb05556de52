#include "agent_core/llm_engine_runner.hpp"

#include <gtest/gtest.h>

#include "protocol/golden.hpp"
#include "protocol/record_checks.hpp"

namespace kelvo_agent_core::llm_engine_runner {
namespace {

using kelvo_support::json::ErrorKind;

TEST(LlmEngineGeneratedResult, RoundTripsAndRefusesAPoolResult) {
  const auto result = kelvo_test::expect_golden<LlmEngineGeneratedResult>(
      "protocol/llm_engine_generated_result.json");
  EXPECT_EQ(result.engine_model.engine_digest, "a80c4f17acd5");
  kelvo_test::expect_refused<LlmEngineGeneratedResult>(
      kelvo_test::fixture_text("protocol/llm_generated_result.json"), ErrorKind::UnknownKey,
      "\"modelDigest\"");
  kelvo_test::expect_refused<LlmEngineGeneratedResult>(
      R"({"schemaVersion":"s","text":"t","tokensGenerated":1,"truncated":false,)"
      R"("engineModel":{"engine":"ollama","key":"k","license":{}}})",
      ErrorKind::UnknownKey, "engineModel");
}

}  // namespace
}  // namespace kelvo_agent_core::llm_engine_runner
