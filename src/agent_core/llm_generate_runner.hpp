#pragma once

// Records of the pool language-model runner.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runner_error.hpp"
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

inline constexpr std::uint64_t LLM_MODEL_MAX_BYTES = 68'719'476'736;
inline constexpr std::uint32_t LLM_PLACEMENT_HINT_MAX_THREADS = 4096;

// "sha256:" and 64 lowercase hex digits.
bool digest_is_well_formed(std::string_view text);
// 64 lowercase hex digits.
bool endpoint_id_is_well_formed(std::string_view text);

// The model and serving-group binding of a language-model grant.
std::expected<void, runner::RunnerError> validate_llm_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::llm_generate_runner
