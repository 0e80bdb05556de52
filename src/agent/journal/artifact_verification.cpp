#include "agent/journal/artifact_verification.hpp"

#include <optional>
#include <string>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent::journal {
namespace {

struct Refusals {
  ArtifactError binding_missing;
  ArtifactError size_mismatch;
  ArtifactError digest_mismatch;
};

std::expected<void, ArtifactError> verify(std::span<const std::uint8_t> bytes,
                                          const std::optional<std::string>& digest,
                                          const std::optional<std::uint64_t>& size,
                                          const Refusals& refusals) {
  if (!digest || !size) return std::unexpected(refusals.binding_missing);
  if (bytes.size() != *size) return std::unexpected(refusals.size_mismatch);
  const auto computed = kelvo_support::crypto::sha256(bytes);
  if (kelvo_support::sha256_digest_text(computed) != *digest) {
    return std::unexpected(refusals.digest_mismatch);
  }
  return {};
}

}  // namespace

std::string_view message(ArtifactError error) {
  switch (error) {
    case ArtifactError::WasmBindingMissing:
      return "the wasm grant carries no module binding";
    case ArtifactError::WasmSizeMismatch:
      return "the downloaded wasm module size does not match the grant";
    case ArtifactError::WasmDigestMismatch:
      return "the downloaded wasm module digest does not match the grant";
    case ArtifactError::NativeBindingMissing:
      return "the grant carries no native spec binding";
    case ArtifactError::NativeSizeMismatch:
      return "the native spec size does not match the grant";
    case ArtifactError::NativeDigestMismatch:
      return "the native spec digest does not match the grant";
  }
  return "the downloaded artifact does not match the grant";
}

std::expected<void, ArtifactError> verify_wasm_module(
    std::span<const std::uint8_t> module,
    const kelvo_agent_core::protocol::AssignmentGrant& grant) {
  return verify(module, grant.wasm_module_digest, grant.wasm_module_size_bytes,
                {ArtifactError::WasmBindingMissing, ArtifactError::WasmSizeMismatch,
                 ArtifactError::WasmDigestMismatch});
}

std::expected<void, ArtifactError> verify_native_spec(
    std::span<const std::uint8_t> spec, const kelvo_agent_core::protocol::AssignmentGrant& grant) {
  return verify(spec, grant.native_spec_digest, grant.native_spec_size_bytes,
                {ArtifactError::NativeBindingMissing, ArtifactError::NativeSizeMismatch,
                 ArtifactError::NativeDigestMismatch});
}

}  // namespace kelvo_agent::journal
