#pragma once

// Records of the embedding runner.

#include <cstdint>
#include <expected>
#include <string>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runner_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::embed_serve_runner {

// The scalar receipt of an embedding run; the vectors travel beside it as output bytes.
struct EmbedServeResult {
  std::string schema_version;
  std::string model_digest;
  std::uint32_t input_count = 0;
  std::uint32_t dimensions = 0;
  std::uint64_t tokens_embedded = 0;
  std::string output_digest;
  std::uint64_t output_size_bytes = 0;

  friend bool operator==(const EmbedServeResult&, const EmbedServeResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EmbedServeResult;
    return record<R>(
        "EmbedServeResult", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("modelDigest", &R::model_digest), required("inputCount", &R::input_count),
        required("dimensions", &R::dimensions), required("tokensEmbedded", &R::tokens_embedded),
        required("outputDigest", &R::output_digest),
        required("outputSizeBytes", &R::output_size_bytes));
  }
};

inline constexpr std::string_view EMBED_SERVE_MODEL_KIND = "embedding";
inline constexpr std::uint64_t EMBED_REQUEST_MAX_BYTES = 196'608;

std::expected<void, runner::RunnerError> validate_embed_serve_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::embed_serve_runner
