#include <utility>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace kelvo_agent::attestation_lifecycle {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace attestation = kelvo_agent_core::attestation;

Result<std::string> sign(const AttestationCustody& custody, std::string_view statement) {
  auto signature = custody.key.sign(kelvo_support::crypto::bytes_of(statement));
  if (!signature) {
    return std::unexpected(
        LifecycleError{LifecycleErrorKind::SigningFailed, signature.error().text()});
  }
  return kelvo_support::base64::encode_url(*signature);
}

}  // namespace

Result<protocol::AttestationAnswer> build_answer(
    const AttestationCustody& custody, const attestation_identity::MeasuredCodeIdentity& code,
    const Uuid& node_id, const Uuid& session_id, std::string_view challenge,
    std::uint64_t counter) {
  auto signature =
      sign(custody, attestation::attestation_signed_bytes(node_id, session_id, challenge, counter,
                                                          code.kind, code.source_sha));
  if (!signature) return std::unexpected(signature.error());
  return protocol::AttestationAnswer{std::string(challenge), counter, std::move(*signature),
                                     code.kind, code.source_sha};
}

Result<protocol::ServingKeyBinding> build_binding(const AttestationCustody& custody,
                                                  const Uuid& node_id,
                                                  std::string_view serving_public_key,
                                                  std::uint64_t counter) {
  auto signature = sign(
      custody, attestation::serving_key_binding_signed_bytes(node_id, serving_public_key, counter));
  if (!signature) return std::unexpected(signature.error());
  protocol::ServingKeyBinding binding;
  binding.serving_public_key_base64 = std::string(serving_public_key);
  binding.counter = counter;
  binding.signature = std::move(*signature);
  return binding;
}

Result<protocol::AttestationRotation> build_rotation(const AttestationCustody& custody,
                                                     const Uuid& node_id,
                                                     std::string_view old_key_digest,
                                                     std::string_view new_key_digest) {
  for (std::string_view digest : {old_key_digest, new_key_digest}) {
    if (!is_key_digest(digest)) {
      return std::unexpected(
          LifecycleError{LifecycleErrorKind::DigestMalformed,
                         "attestation_rotation_digest_malformed: " + std::string(digest)});
    }
  }
  auto signature = sign(custody, attestation::attestation_rotation_signed_bytes(
                                     node_id, old_key_digest, new_key_digest));
  if (!signature) return std::unexpected(signature.error());
  protocol::AttestationRotation rotation;
  rotation.old_key_digest = std::string(old_key_digest);
  rotation.new_key_digest = std::string(new_key_digest);
  rotation.signature = std::move(*signature);
  return rotation;
}

}  // namespace kelvo_agent::attestation_lifecycle
