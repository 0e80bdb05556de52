#pragma once

// Records of the runner whose prompts a local inference engine answers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/runner_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::llm_engine_runner {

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

inline constexpr std::size_t ENGINE_MODEL_KEY_MAX = 200;

// Plain lowercase hex of 12 to 128 digits, as an engine's own listing prints it.
bool engine_digest_is_well_formed(std::string_view text);

// The local-engine binding of an engine grant, which must stand alone.
std::expected<void, runner::RunnerError> validate_engine_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::llm_engine_runner
