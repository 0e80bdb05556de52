#pragma once

// Records of the pool language-model runner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runners/runner_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::llm_generate_runner {

inline constexpr std::string_view LLM_PROMPT_VERSION = "kelvo.llm-prompt/1";
inline constexpr std::string_view LLM_RESULT_VERSION = "kelvo.llm-result/1";
inline constexpr std::size_t LLM_PROMPT_MAX_BYTES = 65'536;
// Binds whoever produces a result; readers do not check it.
inline constexpr std::size_t LLM_OUTPUT_MAX_BYTES = 262'144;
inline constexpr std::uint32_t LLM_MAX_TOKENS_BOUND = 4096;
// The sampling temperature times 1,000, so the document stays integer-exact.
inline constexpr std::uint32_t LLM_TEMPERATURE_MILLI_MAX = 2000;

// The prompt document that travels as a language-model job's input artifact.
struct LlmPromptRequest {
  std::string schema_version{LLM_PROMPT_VERSION};
  std::string prompt;
  std::uint32_t max_tokens = 0;
  std::uint32_t temperature_milli = 0;

  friend bool operator==(const LlmPromptRequest&, const LlmPromptRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmPromptRequest;
    return record<R>("LlmPromptRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("prompt", &R::prompt),
                     required("maxTokens", &R::max_tokens),
                     required("temperatureMilli", &R::temperature_milli));
  }
};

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

// Reads an input artifact as a prompt request and checks its bounds; every refusal is
// `LlmBindingInvalid`, whichever rule failed.
std::expected<LlmPromptRequest, runner::RunnerError> parse_prompt_request(std::string_view bytes);

// The bounds of the four keys every prompt document carries, whichever runner reads it.
bool prompt_fields_hold(std::string_view schema_version, std::string_view prompt,
                        std::uint32_t max_tokens, std::uint32_t temperature_milli);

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
