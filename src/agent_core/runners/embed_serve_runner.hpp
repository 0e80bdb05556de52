#pragma once

// Records of the embedding runner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runners/runner_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::embed_serve_runner {

inline constexpr std::string_view EMBED_REQUEST_VERSION = "kelvo.embed-request/1";
inline constexpr std::string_view EMBED_RESULT_VERSION = "kelvo.embed-result/1";
// Two engine batches of 32.
inline constexpr std::size_t EMBED_INPUTS_MAX = 64;
// The embedder's context is 2,048 tokens, so an input of this many bytes always fits it.
inline constexpr std::size_t EMBED_INPUT_MAX_BYTES = 2048;
// Under every local door's body limit, so this record refuses before the transport does.
inline constexpr std::uint64_t EMBED_REQUEST_MAX_BYTES = 196'608;
// These two bind whoever produces a result; readers do not check them.
inline constexpr std::uint64_t EMBED_OUTPUT_MAX_BYTES = 675'000;
inline constexpr std::uint32_t EMBED_DIMENSIONS_MAX = 8192;

// The caller's texts, in the order their vectors come back.
struct EmbedRequest {
  std::string schema_version{EMBED_REQUEST_VERSION};
  std::vector<std::string> inputs;

  friend bool operator==(const EmbedRequest&, const EmbedRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EmbedRequest;
    return record<R>("EmbedRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("inputs", &R::inputs));
  }
};

// The scalar receipt of an embedding run; the vectors travel beside it as output bytes,
// little-endian float32, vector after vector in input order.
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

// Reads an input artifact as an embedding request and checks its bounds; every refusal is
// `EmbedServeBindingInvalid`, whichever rule failed.
std::expected<EmbedRequest, runner::RunnerError> parse_embed_request(std::string_view bytes);

inline constexpr std::string_view EMBED_SERVE_MODEL_KIND = "embedding";

std::expected<void, runner::RunnerError> validate_embed_serve_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::embed_serve_runner
