#include "agent_core/protocol/inner_results.hpp"

#include <array>
#include <cstddef>

#include "agent_core/protocol/assignment_grant.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::protocol {
namespace {

constexpr std::array<std::string_view, 5> kMessages{
    "the result names another kind of work than was requested",
    "the result does not describe the granted input",
    "the result states another output size than the child wrote",
    "the output exceeds its size bound",
    "the result states another output digest than the child's output has",
};

std::expected<void, BatchResultError> check_head(std::string_view kind, std::string_view expected,
                                                 std::string_view input_digest,
                                                 std::uint64_t input_size_bytes,
                                                 const AssignmentGrant& grant) {
  if (kind != expected) return std::unexpected(BatchResultError::KindMismatch);
  if (input_digest != grant.input_digest || input_size_bytes != grant.input_size_bytes) {
    return std::unexpected(BatchResultError::InputMismatch);
  }
  return {};
}

std::expected<void, BatchResultError> check_output(std::string_view output_digest,
                                                   std::uint64_t output_size_bytes,
                                                   std::span<const std::uint8_t> output) {
  if (output_size_bytes != output.size()) {
    return std::unexpected(BatchResultError::OutputSizeMismatch);
  }
  if (output.size() > kMaxBatchOutputBytes)
    return std::unexpected(BatchResultError::OutputTooLarge);
  if (output_digest != kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(output))) {
    return std::unexpected(BatchResultError::OutputDigestMismatch);
  }
  return {};
}

template <class BatchResult>
std::expected<void, BatchResultError> check_batch(const BatchResult& result,
                                                  std::string_view expected_kind,
                                                  const AssignmentGrant& grant,
                                                  std::span<const std::uint8_t> output) {
  auto head =
      check_head(result.kind, expected_kind, result.input_digest, result.input_size_bytes, grant);
  if (!head) return head;
  return check_output(result.output_digest, result.output_size_bytes, output);
}

}  // namespace

std::string_view message(BatchResultError error) {
  return kMessages.at(static_cast<std::size_t>(error));
}

std::expected<void, BatchResultError> check_against_grant(const Sha256ManifestResult& result,
                                                          const AssignmentGrant& grant) {
  return check_head(result.kind, kSha256ManifestKind, result.input_digest, result.input_size_bytes,
                    grant);
}

std::expected<void, BatchResultError> check_against_grant(const WasmBatchResult& result,
                                                          const AssignmentGrant& grant,
                                                          std::span<const std::uint8_t> output) {
  return check_batch(result, kWasmBatchKind, grant, output);
}

std::expected<void, BatchResultError> check_against_grant(const NativeBatchResult& result,
                                                          const AssignmentGrant& grant,
                                                          std::span<const std::uint8_t> output) {
  return check_batch(result, kNativeBatchKind, grant, output);
}

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::Sha256ManifestResult);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::WasmBatchResult);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NativeBatchResult);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::LlmSealedGeneratedResult);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::EmbedServeSealedResult);
