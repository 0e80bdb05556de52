#pragma once

// Records of the pool language-model runner.

#include <cstdint>
#include <string>

#include "support/json_record.hpp"

namespace kelvo_agent_core::llm_generate_runner {

// What one generation produced; the envelope on the language-model route carries it.
struct LlmGeneratedResult {
  std::string schema_version;
  std::string text;
  std::uint32_t tokens_generated = 0;
  bool truncated = false;
  std::string model_digest;

  friend bool operator==(const LlmGeneratedResult&, const LlmGeneratedResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmGeneratedResult;
    return record<R>(
        "LlmGeneratedResult", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("text", &R::text), required("tokensGenerated", &R::tokens_generated),
        required("truncated", &R::truncated), required("modelDigest", &R::model_digest));
  }
};

}  // namespace kelvo_agent_core::llm_generate_runner
