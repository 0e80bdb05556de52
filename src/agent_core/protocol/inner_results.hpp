#pragma once

// What a finished piece of work consumed and produced, carried under `result` of its envelope and
// kept in the work journal until the hub accepts it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "agent_core/protocol/attestation_records.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

inline constexpr std::string_view kSha256ManifestKind = "kelvo.sha256-manifest/1";
inline constexpr std::string_view kWasmBatchKind = "kelvo.wasm-batch/1";
inline constexpr std::string_view kNativeBatchKind = "kelvo.native-batch/1";
// Output bytes that a WebAssembly or native batch run may hand back.
inline constexpr std::uint64_t kMaxBatchOutputBytes = 675000;

struct Sha256ManifestResult {
  std::string kind{kSha256ManifestKind};
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;

  friend bool operator==(const Sha256ManifestResult&, const Sha256ManifestResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Sha256ManifestResult;
    return record<R>("Sha256ManifestResult", UnknownKeys::Refuse, required("kind", &R::kind),
                     required("inputDigest", &R::input_digest),
                     required("inputSizeBytes", &R::input_size_bytes));
  }
};

struct WasmBatchResult {
  std::string kind{kWasmBatchKind};
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  std::string output_digest;
  std::uint64_t output_size_bytes = 0;

  friend bool operator==(const WasmBatchResult&, const WasmBatchResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = WasmBatchResult;
    return record<R>("WasmBatchResult", UnknownKeys::Refuse, required("kind", &R::kind),
                     required("inputDigest", &R::input_digest),
                     required("inputSizeBytes", &R::input_size_bytes),
                     required("outputDigest", &R::output_digest),
                     required("outputSizeBytes", &R::output_size_bytes));
  }
};

struct NativeBatchResult {
  std::string kind{kNativeBatchKind};
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  std::string output_digest;
  std::uint64_t output_size_bytes = 0;
  std::uint32_t exit_code = 0;  // a tool that exits otherwise fails the run instead

  friend bool operator==(const NativeBatchResult&, const NativeBatchResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = NativeBatchResult;
    return record<R>(
        "NativeBatchResult", UnknownKeys::Refuse, required("kind", &R::kind),
        required("inputDigest", &R::input_digest), required("inputSizeBytes", &R::input_size_bytes),
        required("outputDigest", &R::output_digest),
        required("outputSizeBytes", &R::output_size_bytes), required("exitCode", &R::exit_code));
  }
};

// The node carries the tags of the two sealed records unchanged and checks them nowhere.
struct LlmSealedGeneratedResult {
  std::string schema_version;
  std::string sealed_text;
  std::string prompt_custody;  // "sealed" or "hub-readable" on the consume side
  std::uint32_t prompt_tokens = 0;
  std::uint32_t tokens_generated = 0;
  bool truncated = false;
  std::string model_digest;
  std::string plaintext_sha256;
  AttestedCount attested_count;

  friend bool operator==(const LlmSealedGeneratedResult&,
                         const LlmSealedGeneratedResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmSealedGeneratedResult;
    return record<R>(
        "LlmSealedGeneratedResult", UnknownKeys::Refuse,
        required("schemaVersion", &R::schema_version), required("sealedText", &R::sealed_text),
        required("promptCustody", &R::prompt_custody), required("promptTokens", &R::prompt_tokens),
        required("tokensGenerated", &R::tokens_generated), required("truncated", &R::truncated),
        required("modelDigest", &R::model_digest),
        required("plaintextSha256", &R::plaintext_sha256),
        required("attestedCount", &R::attested_count));
  }
};

struct EmbedServeSealedResult {
  std::string schema_version;
  std::string model_digest;
  std::uint32_t input_count = 0;
  std::uint32_t dimensions = 0;
  std::uint64_t tokens_embedded = 0;
  std::string output_digest;
  std::uint64_t output_size_bytes = 0;
  std::string prompt_custody;
  std::string plaintext_sha256;
  AttestedCount attested_count;

  friend bool operator==(const EmbedServeSealedResult&, const EmbedServeSealedResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EmbedServeSealedResult;
    return record<R>(
        "EmbedServeSealedResult", UnknownKeys::Refuse,
        required("schemaVersion", &R::schema_version), required("modelDigest", &R::model_digest),
        required("inputCount", &R::input_count), required("dimensions", &R::dimensions),
        required("tokensEmbedded", &R::tokens_embedded),
        required("outputDigest", &R::output_digest),
        required("outputSizeBytes", &R::output_size_bytes),
        required("promptCustody", &R::prompt_custody),
        required("plaintextSha256", &R::plaintext_sha256),
        required("attestedCount", &R::attested_count));
  }
};

struct AssignmentGrant;

// Why the runner child's parent refuses a batch result; any of them fails the run.
enum class BatchResultError {
  KindMismatch,
  InputMismatch,
  OutputSizeMismatch,
  OutputTooLarge,
  OutputDigestMismatch,
};

std::string_view message(BatchResultError error);

// The parent's checks of a result read from the child's result line, comparing bytes exactly:
// the tag of the requested kind of work, the grant's input, and for the two batch kinds the
// output bytes that followed the result line, hashed here.
std::expected<void, BatchResultError> check_against_grant(const Sha256ManifestResult& result,
                                                          const AssignmentGrant& grant);
std::expected<void, BatchResultError> check_against_grant(const WasmBatchResult& result,
                                                          const AssignmentGrant& grant,
                                                          std::span<const std::uint8_t> output);
std::expected<void, BatchResultError> check_against_grant(const NativeBatchResult& result,
                                                          const AssignmentGrant& grant,
                                                          std::span<const std::uint8_t> output);

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::Sha256ManifestResult);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::WasmBatchResult);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NativeBatchResult);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::LlmSealedGeneratedResult);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::EmbedServeSealedResult);
