#pragma once

// Hub records that carry the node's attestation key and the statements signed with it.
// Signatures are DER ECDSA in URL-safe base64 without padding; public keys are the 91-byte
// SubjectPublicKeyInfo in standard base64 with padding; key digests are "sha256:" and 64
// lowercase hex digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

inline constexpr std::string_view kAttestationEnrollmentTag = "kelvo.attestation-enrollment/1";
inline constexpr std::string_view kAttestationRotationTag = "kelvo.attestation-rotation/1";
inline constexpr std::string_view kServingKeyBindingTag = "kelvo.serving-key-binding/1";

// The custody tier of an enrolled key; this node mints software keys only.
enum class AttestationTier { SoftwareKey, TpmKey, EnclaveKey };

constexpr auto json_words(AttestationTier) {
  using W = kelvo_support::json::Word<AttestationTier>;
  return std::array{W{"software-key", AttestationTier::SoftwareKey},
                    W{"tpm-key", AttestationTier::TpmKey},
                    W{"enclave-key", AttestationTier::EnclaveKey}};
}

// The running program's code identity; on Linux the kind is "tuf-only" and both identifiers
// are null, which is still written.
struct AttestationCodeIdentity {
  std::string kind;
  std::optional<std::string> team_identifier;
  std::optional<std::string> identifier;
  std::string source_sha;

  friend bool operator==(const AttestationCodeIdentity&, const AttestationCodeIdentity&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationCodeIdentity;
    return record<R>("AttestationCodeIdentity", UnknownKeys::Ignore, required("kind", &R::kind),
                     optional("teamIdentifier", &R::team_identifier, WhenNone::Null),
                     optional("identifier", &R::identifier, WhenNone::Null),
                     required("sourceSha", &R::source_sha));
  }
};

// Signed by the key being replaced.
struct AttestationRotation {
  std::string schema_version{kAttestationRotationTag};
  std::string old_key_digest;
  std::string new_key_digest;
  std::string signature;

  friend bool operator==(const AttestationRotation&, const AttestationRotation&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationRotation;
    return record<R>(
        "AttestationRotation", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("oldKeyDigest", &R::old_key_digest), required("newKeyDigest", &R::new_key_digest),
        required("signature", &R::signature));
  }
};

struct AttestationEnrollmentRequest {
  std::string schema_version{kAttestationEnrollmentTag};
  AttestationTier tier = AttestationTier::SoftwareKey;
  std::string public_key_spki;
  AttestationCodeIdentity code_identity;
  std::optional<AttestationRotation> rotation;  // only when a key was enrolled before

  friend bool operator==(const AttestationEnrollmentRequest&,
                         const AttestationEnrollmentRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationEnrollmentRequest;
    return record<R>("AttestationEnrollmentRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("tier", &R::tier),
                     required("publicKeySpki", &R::public_key_spki),
                     required("codeIdentity", &R::code_identity),
                     optional("rotation", &R::rotation, WhenNone::Omit));
  }
};

// Enrolment is done only when `status` is exactly "enrolled"; that is the ceremony's check.
struct AttestationEnrollmentReceipt {
  std::string schema_version;
  std::string status;
  std::string tier;
  std::string key_digest;
  std::string enrolled_at;  // kept as text
  bool custody_self_reported = false;
  bool vendor_attested = false;
  bool credential_printed = false;

  friend bool operator==(const AttestationEnrollmentReceipt&,
                         const AttestationEnrollmentReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationEnrollmentReceipt;
    return record<R>("AttestationEnrollmentReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("tier", &R::tier), required("keyDigest", &R::key_digest),
                     required("enrolledAt", &R::enrolled_at),
                     required("custodySelfReported", &R::custody_self_reported),
                     required("vendorAttested", &R::vendor_attested),
                     required("credentialPrinted", &R::credential_printed));
  }
};

// The signed answer to the hub's latest attestation challenge, carried by a heartbeat.
struct AttestationAnswer {
  std::string challenge;
  std::uint64_t counter = 0;
  std::string signature;
  std::string code_identity_kind;
  std::string source_sha;

  friend bool operator==(const AttestationAnswer&, const AttestationAnswer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationAnswer;
    return record<R>("AttestationAnswer", UnknownKeys::Ignore, required("challenge", &R::challenge),
                     required("counter", &R::counter), required("signature", &R::signature),
                     required("codeIdentityKind", &R::code_identity_kind),
                     required("sourceSha", &R::source_sha));
  }
};

struct ServingKeyBinding {
  std::string schema_version{kServingKeyBindingTag};
  std::string serving_public_key_base64;
  std::uint64_t counter = 0;
  std::string signature;

  friend bool operator==(const ServingKeyBinding&, const ServingKeyBinding&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ServingKeyBinding;
    return record<R>("ServingKeyBinding", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("servingPublicKeyBase64", &R::serving_public_key_base64),
                     required("counter", &R::counter), required("signature", &R::signature));
  }
};

struct ServingKeyBindingReceipt {
  std::string schema_version;
  std::string status;
  std::uint64_t counter = 0;
  std::string verified_at;  // kept as text
  bool quarantines = false;

  friend bool operator==(const ServingKeyBindingReceipt&,
                         const ServingKeyBindingReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ServingKeyBindingReceipt;
    return record<R>("ServingKeyBindingReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("counter", &R::counter), required("verifiedAt", &R::verified_at),
                     required("quarantines", &R::quarantines));
  }
};

// The serving node's signed counter, carried by sealed results and answers to a consumer.
struct AttestedCount {
  std::uint64_t counter = 0;
  std::string signature;

  friend bool operator==(const AttestedCount&, const AttestedCount&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestedCount;
    return record<R>("AttestedCount", UnknownKeys::Refuse, required("counter", &R::counter),
                     required("signature", &R::signature));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AttestationCodeIdentity);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AttestationRotation);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AttestationEnrollmentRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AttestationEnrollmentReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AttestationAnswer);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ServingKeyBinding);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ServingKeyBindingReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AttestedCount);
