#pragma once

// The node's software attestation key (ECDSA P-256 with SHA-256, DER signatures), the public
// key form in which keys are exchanged (the 91-byte DER SubjectPublicKeyInfo), the check of a
// peer's signature, and the exact texts that are signed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::attestation {

// The RFC 5480 header of an id-ecPublicKey key on secp256r1, before the uncompressed point.
inline constexpr std::uint8_t kP256SpkiPrefix[26] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
inline constexpr std::size_t kP256PointSize = 65;
inline constexpr std::size_t kP256SpkiSize = sizeof(kP256SpkiPrefix) + kP256PointSize;

inline constexpr std::string_view kAttestationResponseTag = "kelvo.attestation-response/1";
inline constexpr std::string_view kAttestedCountTag = "kelvo.attested-count/1";
inline constexpr std::string_view kServingKeyBindingTag = "kelvo.serving-key-binding/1";
inline constexpr std::string_view kAttestationRotationTag = "kelvo.attestation-rotation/1";

enum class AttestationError {
  KeyRejected,
  KeyGenerationFailed,
  SigningFailed,
  MalformedPublicPoint,
};

// The fixed sentence of each variant.
std::string_view message(AttestationError error);

struct AttestationFailure {
  AttestationError error;
  std::optional<kelvo_support::crypto::CryptoError> reason;  // the library's reason, if any

  // The sentence, then ": " and the library's reason when there is one.
  std::string text() const;
  friend bool operator==(const AttestationFailure&, const AttestationFailure&) = default;
};

struct GeneratedAttestationKey;

class SoftwareAttestationKey {
 public:
  static std::expected<SoftwareAttestationKey, AttestationFailure> from_pkcs8(
      std::span<const std::uint8_t> pkcs8);
  // A new key pair from the system random source, with its PKCS#8 bytes for the caller to store.
  static std::expected<GeneratedAttestationKey, AttestationFailure> generate();

  // The 91-byte SubjectPublicKeyInfo.
  const std::vector<std::uint8_t>& public_key_spki() const { return spki_; }

  // DER ECDSA-Sig-Value over the SHA-256 of `message`.
  std::expected<std::vector<std::uint8_t>, AttestationFailure> sign(
      std::span<const std::uint8_t> message) const;

 private:
  SoftwareAttestationKey(kelvo_support::crypto::EcdsaP256PrivateKey key,
                         std::vector<std::uint8_t> spki)
      : key_(std::move(key)), spki_(std::move(spki)) {}

  kelvo_support::crypto::EcdsaP256PrivateKey key_;
  std::vector<std::uint8_t> spki_;
};

struct GeneratedAttestationKey {
  SoftwareAttestationKey key;
  kelvo_support::SecretBytes pkcs8;
};

// The SubjectPublicKeyInfo of a 65-byte uncompressed point (0x04, X, Y).
std::expected<std::vector<std::uint8_t>, AttestationFailure> p256_spki_from_public_point(
    std::span<const std::uint8_t> point);

// True only for a P-256 SubjectPublicKeyInfo with the fixed header and a DER signature that
// verifies over `message`; every other input is false, never an error.
bool verify_attestation_signature(std::span<const std::uint8_t> spki,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> der_signature);

// "sha256:" and the 64 lowercase hex digits of the SHA-256 of the SubjectPublicKeyInfo.
std::string key_digest(std::span<const std::uint8_t> spki);

// The statement texts: lines joined by "\n" with none after the last, the tag first, values in
// their usual text form and texts exactly as they travel.
std::string attestation_signed_bytes(const kelvo_support::Uuid& node_id,
                                     const kelvo_support::Uuid& session_id,
                                     std::string_view challenge, std::uint64_t counter,
                                     std::string_view code_identity_kind,
                                     std::string_view source_sha);

std::string attested_count_signed_bytes(std::string_view serving_node_id, std::string_view job_id,
                                        std::string_view assignment_id, std::uint64_t first_count,
                                        std::uint64_t second_count,
                                        std::string_view plaintext_digest, std::uint64_t counter);

std::string serving_key_binding_signed_bytes(const kelvo_support::Uuid& node_id,
                                             std::string_view serving_public_key_base64,
                                             std::uint64_t counter);

std::string attestation_rotation_signed_bytes(const kelvo_support::Uuid& node_id,
                                              std::string_view previous_key_digest,
                                              std::string_view new_key_digest);

}  // namespace kelvo_agent_core::attestation
