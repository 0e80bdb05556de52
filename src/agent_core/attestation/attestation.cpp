#include "agent_core/attestation/attestation.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "support/digest.hpp"

namespace kelvo_agent_core::attestation {
namespace {

namespace crypto = kelvo_support::crypto;

std::unexpected<AttestationFailure> fail(AttestationError error,
                                         std::optional<crypto::CryptoError> reason = {}) {
  return std::unexpected(AttestationFailure{error, reason});
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) text.push_back('\n');
    first = false;
    text.append(line);
  }
  return text;
}

}  // namespace

std::string_view message(AttestationError error) {
  switch (error) {
    case AttestationError::KeyRejected:
      return "attestation key rejected";
    case AttestationError::KeyGenerationFailed:
      return "attestation key generation failed";
    case AttestationError::SigningFailed:
      return "attestation signing failed";
    case AttestationError::MalformedPublicPoint:
      return "a P-256 public key must be a 65-byte uncompressed point";
  }
  return "attestation failed";
}

std::string AttestationFailure::text() const {
  std::string out(message(error));
  if (reason) {
    out += ": ";
    out += crypto::message(*reason);
  }
  return out;
}

std::expected<SoftwareAttestationKey, AttestationFailure> SoftwareAttestationKey::from_pkcs8(
    std::span<const std::uint8_t> pkcs8) {
  auto key = crypto::EcdsaP256PrivateKey::from_pkcs8_der(pkcs8);
  if (!key) return fail(AttestationError::KeyRejected, key.error());
  auto spki = key->public_key_spki_der();
  if (!spki) return fail(AttestationError::KeyRejected, spki.error());
  return SoftwareAttestationKey(std::move(*key), std::move(*spki));
}

std::expected<GeneratedAttestationKey, AttestationFailure> SoftwareAttestationKey::generate() {
  auto fresh = crypto::EcdsaP256PrivateKey::generate();
  if (!fresh) return fail(AttestationError::KeyGenerationFailed, fresh.error());
  auto der = fresh->to_pkcs8_der();
  if (!der) return fail(AttestationError::KeyGenerationFailed, der.error());
  kelvo_support::SecretBytes pkcs8(std::move(*der));
  // Loading the stored form back proves that what the caller keeps is a usable key.
  auto key = from_pkcs8(pkcs8.span());
  if (!key) return std::unexpected(key.error());
  return GeneratedAttestationKey{std::move(*key), std::move(pkcs8)};
}

std::expected<std::vector<std::uint8_t>, AttestationFailure> SoftwareAttestationKey::sign(
    std::span<const std::uint8_t> message) const {
  auto signature = key_.sign_sha256(message);
  if (!signature) return fail(AttestationError::SigningFailed, signature.error());
  return std::move(*signature);
}

std::expected<std::vector<std::uint8_t>, AttestationFailure> p256_spki_from_public_point(
    std::span<const std::uint8_t> point) {
  if (point.size() != kP256PointSize || point[0] != 0x04) {
    return fail(AttestationError::MalformedPublicPoint);
  }
  std::vector<std::uint8_t> spki(std::begin(kP256SpkiPrefix), std::end(kP256SpkiPrefix));
  spki.insert(spki.end(), point.begin(), point.end());
  return spki;
}

bool verify_attestation_signature(std::span<const std::uint8_t> spki,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> der_signature) {
  constexpr std::size_t prefix_size = sizeof(kP256SpkiPrefix);
  if (spki.size() < prefix_size ||
      !std::equal(spki.begin(), spki.begin() + prefix_size, std::begin(kP256SpkiPrefix))) {
    return false;
  }
  auto rebuilt = p256_spki_from_public_point(spki.subspan(prefix_size));
  if (!rebuilt) return false;
  auto key = crypto::EcdsaP256PublicKey::from_spki_der(*rebuilt);
  return key && key->verify_sha256(message, der_signature);
}

std::string key_digest(std::span<const std::uint8_t> spki) {
  const crypto::Sha256Digest digest = crypto::sha256(spki);
  return kelvo_support::sha256_digest_text(digest);
}

std::string attestation_signed_bytes(const kelvo_support::Uuid& node_id,
                                     const kelvo_support::Uuid& session_id,
                                     std::string_view challenge, std::uint64_t counter,
                                     std::string_view code_identity_kind,
                                     std::string_view source_sha) {
  const std::string node = node_id.to_string();
  const std::string session = session_id.to_string();
  const std::string count = std::to_string(counter);
  return join_lines(
      {kAttestationResponseTag, node, session, challenge, count, code_identity_kind, source_sha});
}

std::string attested_count_signed_bytes(std::string_view serving_node_id, std::string_view job_id,
                                        std::string_view assignment_id, std::uint64_t first_count,
                                        std::uint64_t second_count,
                                        std::string_view plaintext_digest, std::uint64_t counter) {
  const std::string first = std::to_string(first_count);
  const std::string second = std::to_string(second_count);
  const std::string count = std::to_string(counter);
  return join_lines({kAttestedCountTag, serving_node_id, job_id, assignment_id, first, second,
                     plaintext_digest, count});
}

std::string serving_key_binding_signed_bytes(const kelvo_support::Uuid& node_id,
                                             std::string_view serving_public_key_base64,
                                             std::uint64_t counter) {
  const std::string node = node_id.to_string();
  const std::string count = std::to_string(counter);
  return join_lines({kServingKeyBindingTag, node, serving_public_key_base64, count});
}

std::string attestation_rotation_signed_bytes(const kelvo_support::Uuid& node_id,
                                              std::string_view previous_key_digest,
                                              std::string_view new_key_digest) {
  const std::string node = node_id.to_string();
  return join_lines({kAttestationRotationTag, node, previous_key_digest, new_key_digest});
}

}  // namespace kelvo_agent_core::attestation
