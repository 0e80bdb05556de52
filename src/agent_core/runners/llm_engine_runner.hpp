#pragma once

// Records of the runner whose prompts a local inference engine answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/runners/llm_generate_runner.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/runners/runner_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::llm_engine_runner {

inline constexpr std::string_view LLM_ENGINE_RESULT_VERSION = "kelvo.llm-engine-result/1";
// Room for the rendered prompt and the turns, each bounded like a pool prompt.
inline constexpr std::size_t LLM_ENGINE_PROMPT_MAX_BYTES =
    4 * llm_generate_runner::LLM_PROMPT_MAX_BYTES;
inline constexpr std::size_t LLM_ENGINE_MESSAGES_MAX = 64;
inline constexpr std::array<std::string_view, 3> ENGINE_PROMPT_ROLES{"system", "user", "assistant"};

// One chat turn; the engine applies its model's own chat template to the turns.
struct EnginePromptMessage {
  std::string role;
  std::string content;

  friend bool operator==(const EnginePromptMessage&, const EnginePromptMessage&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EnginePromptMessage;
    return record<R>("EnginePromptMessage", UnknownKeys::Refuse, required("role", &R::role),
                     required("content", &R::content));
  }
};

// The pool prompt document as the engine runner reads it: the same tag and keys, plus optional
// chat turns. A pool prompt document is an engine prompt without turns.
struct EnginePromptRequest {
  std::string schema_version{llm_generate_runner::LLM_PROMPT_VERSION};
  std::string prompt;
  std::uint32_t max_tokens = 0;
  std::uint32_t temperature_milli = 0;
  std::optional<std::vector<EnginePromptMessage>> messages;

  // The turns handed to the engine: the messages, or else the prompt as one user turn.
  std::vector<EnginePromptMessage> turns() const;

  friend bool operator==(const EnginePromptRequest&, const EnginePromptRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EnginePromptRequest;
    return record<R>("EnginePromptRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("prompt", &R::prompt),
                     required("maxTokens", &R::max_tokens),
                     required("temperatureMilli", &R::temperature_milli),
                     optional("messages", &R::messages, WhenNone::Omit));
  }
};

// The engine's answer, naming the grant's engine model that it was given for.
struct LlmEngineGeneratedResult {
  std::string schema_version;
  std::string text;
  std::uint32_t tokens_generated = 0;
  bool truncated = false;
  protocol::EngineModelReference engine_model;

  friend bool operator==(const LlmEngineGeneratedResult&,
                         const LlmEngineGeneratedResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmEngineGeneratedResult;
    return record<R>("LlmEngineGeneratedResult", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("text", &R::text),
                     required("tokensGenerated", &R::tokens_generated),
                     required("truncated", &R::truncated),
                     required("engineModel", &R::engine_model));
  }
};

// Reads an input artifact as an engine prompt and checks its bounds; every refusal is
// `EngineBindingInvalid`, whichever rule failed.
std::expected<EnginePromptRequest, runner::RunnerError> parse_engine_prompt_request(
    std::string_view bytes);

inline constexpr std::size_t ENGINE_MODEL_KEY_MAX = 200;

// Plain lowercase hex of 12 to 128 digits, as an engine's own listing prints it.
bool engine_digest_is_well_formed(std::string_view text);

// The local-engine binding of an engine grant, which must stand alone.
std::expected<void, runner::RunnerError> validate_engine_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::llm_engine_runner
