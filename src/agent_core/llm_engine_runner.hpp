#pragma once

// Records of the runner whose prompts a local inference engine answers.

#include <cstdint>
#include <string>

#include "agent_core/protocol/engine_model.hpp"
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

}  // namespace kelvo_agent_core::llm_engine_runner
