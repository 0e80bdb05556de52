#pragma once

// The node's software attestation key on disk: the public pointer, the secret file, a staged
// pair while an enrolment waits for the hub, the counter, and the statements the key signs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attestation/attestation_identity.hpp"
#include "agent_core/attestation/attestation.hpp"
#include "agent_core/protocol/attestation_records.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::attestation_lifecycle {

using kelvo_agent_core::attestation::SoftwareAttestationKey;
using kelvo_support::Uuid;

inline constexpr std::string_view kPointerTag = "kelvo.agent-attestation-key/1";
inline constexpr std::string_view kPointerName = "attestation-key.json";
inline constexpr std::string_view kSecretName = "attestation-key-secret.json";
// The pair an unfinished enrolment minted; in force only once the hub has enrolled it.
inline constexpr std::string_view kStagedPointerName = "attestation-key.staged.json";
inline constexpr std::string_view kStagedSecretName = "attestation-key-secret.staged.json";
inline constexpr std::string_view kLockName = "attestation-key.lock";
inline constexpr std::size_t kPointerBound = 4096;
inline constexpr std::size_t kSecretBound = 4096;

struct AttestationPointer {
  std::string schema_version{kPointerTag};
  Uuid reference;
  std::string tier;
  std::uint64_t counter = 0;
  std::string key_digest;
  std::string public_key_spki;
  std::string code_identity_kind;
  std::string source_sha;
  std::string enrolled_at;

  friend bool operator==(const AttestationPointer&, const AttestationPointer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationPointer;
    return record<R>(
        "AttestationPointer", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("reference", &R::reference), required("tier", &R::tier),
        required("counter", &R::counter), required("keyDigest", &R::key_digest),
        required("publicKeySpki", &R::public_key_spki),
        required("codeIdentityKind", &R::code_identity_kind), required("sourceSha", &R::source_sha),
        required("enrolledAt", &R::enrolled_at));
  }
};

struct AttestationSecretFile {
  std::string schema_version{kPointerTag};
  std::string pkcs8;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AttestationSecretFile;
    return record<R>("AttestationSecretFile", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("pkcs8", &R::pkcs8));
  }
};

enum class LifecycleErrorKind {
  Io,
  PointerUnsafe,
  PointerTooLarge,
  PointerMalformed,
  UnsupportedPointerVersion,
  SecretUnsafe,
  SecretMalformed,
  SecretMismatch,
  KeyRejected,
  KeyGenerationFailed,
  NoPointerToAdvance,
  CounterExhausted,
  SigningFailed,
  DigestMalformed,
};

// The kind, and the whole text shown to the user.
struct LifecycleError {
  LifecycleErrorKind kind;
  std::string text;
};

template <class T>
using Result = std::expected<T, LifecycleError>;

struct AttestationCustody {
  AttestationPointer pointer;
  SoftwareAttestationKey key;
};

struct MintedKey {
  SoftwareAttestationKey key;
  std::vector<std::uint8_t> spki;
};

Result<std::optional<AttestationPointer>> read_pointer(const std::filesystem::path& state_dir);
Result<void> persist_pointer(const std::filesystem::path& state_dir,
                             const AttestationPointer& pointer, bool replace);
bool pointer_present(const std::filesystem::path& state_dir);
Result<MintedKey> mint_software(const std::filesystem::path& state_dir, bool replace);

// The pointer and the key of the secret file. A key whose digest is not the pointer's is never
// used: an install cut short is finished, anything else is refused.
Result<std::optional<AttestationCustody>> load(const std::filesystem::path& state_dir);
Result<std::uint64_t> advance_counter(const std::filesystem::path& state_dir);
void remove_previous(const std::filesystem::path& state_dir, AttestationCustody&& custody);
Result<bool> remove_custody(const std::filesystem::path& state_dir);

// The enrolment's staged pair: the key of a staged secret left by an earlier run is reused, so a
// rerun sends the hub the same key; the staged pointer is rewritten with `fresh`'s other fields.
struct StagedKey {
  AttestationPointer pointer;
  SoftwareAttestationKey key;
  bool reused = false;
};
Result<StagedKey> stage(const std::filesystem::path& state_dir, const AttestationPointer& fresh);
// Puts the staged pair in force under the custody lock: secret first, pointer second, so that a
// cut leaves a state `load` finishes.
Result<void> install_staged(const std::filesystem::path& state_dir);

// The signed statements.
Result<kelvo_agent_core::protocol::AttestationAnswer> build_answer(
    const AttestationCustody& custody, const attestation_identity::MeasuredCodeIdentity& code,
    const Uuid& node_id, const Uuid& session_id, std::string_view challenge, std::uint64_t counter);
Result<kelvo_agent_core::protocol::ServingKeyBinding> build_binding(
    const AttestationCustody& custody, const Uuid& node_id, std::string_view serving_public_key,
    std::uint64_t counter);
Result<kelvo_agent_core::protocol::AttestationRotation> build_rotation(
    const AttestationCustody& custody, const Uuid& node_id, std::string_view old_key_digest,
    std::string_view new_key_digest);

// "sha256:" and 64 lowercase hexadecimal digits.
bool is_key_digest(std::string_view text);

}  // namespace kelvo_agent::attestation_lifecycle
