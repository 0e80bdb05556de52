#include "agent_core/runners/sha256_manifest_runner.hpp"

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::sha256_manifest_runner {

using runner::RunnerError;

std::expected<std::string, RunnerError> verify_input_artifact(std::span<const std::uint8_t> input,
                                                              std::string_view expected_digest,
                                                              std::uint64_t expected_size) {
  // Both size checks come before any hashing.
  if (input.size() > MAX_DEVELOPMENT_ARTIFACT_BYTES) {
    return std::unexpected(RunnerError::ArtifactTooLarge);
  }
  if (input.size() != expected_size) return std::unexpected(RunnerError::ArtifactSizeMismatch);
  auto digest = kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(input));
  if (digest != expected_digest) return std::unexpected(RunnerError::ArtifactDigestMismatch);
  return digest;
}

std::expected<protocol::Sha256ManifestResult, RunnerError> execute_sha256_manifest(
    std::span<const std::uint8_t> input, std::string_view expected_digest,
    std::uint64_t expected_size) {
  auto digest = verify_input_artifact(input, expected_digest, expected_size);
  if (!digest) return std::unexpected(digest.error());
  protocol::Sha256ManifestResult result;
  result.input_digest = std::move(*digest);
  result.input_size_bytes = input.size();
  return result;
}

}  // namespace kelvo_agent_core::sha256_manifest_runner
