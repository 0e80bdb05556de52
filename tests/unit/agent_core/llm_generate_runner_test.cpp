#include "agent_core/llm_generate_runner.hpp"

#include <gtest/gtest.h>

#include "protocol/golden.hpp"
#include "protocol/record_checks.hpp"

namespace kelvo_agent_core::llm_generate_runner {
namespace {

using kelvo_support::json::ErrorKind;

TEST(LlmGeneratedResult, RoundTripsAndRefusesAnEngineResult) {
  kelvo_test::expect_golden<LlmGeneratedResult>("protocol/llm_generated_result.json");
  // An engine-answered result is not a pool result: its model is named otherwise.
  kelvo_test::expect_refused<LlmGeneratedResult>(
      kelvo_test::fixture_text("protocol/llm_engine_generated_result.json"), ErrorKind::UnknownKey,
      "\"engineModel\"");
}

}  // namespace
}  // namespace kelvo_agent_core::llm_generate_runner
