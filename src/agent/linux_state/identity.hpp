#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

// The node identity record and the records that stand beside it in the state file or arrive
// with a re-executed daemon.
namespace kelvo_agent::identity {

namespace json = kelvo_support::json;
using kelvo_support::Uuid;

inline constexpr std::string_view kIdentityTag = "kelvo.agent-identity/1";
inline constexpr std::string_view kHandoffTag = "kelvo.agent-identity-handoff/1";
inline constexpr std::string_view kDecommissionMarkerTag = "kelvo.agent-decommission-marker/2";

enum class CredentialState : std::uint8_t { Active, PendingActivation };

constexpr auto json_words(CredentialState) {
  return std::array{
      json::Word<CredentialState>{"active", CredentialState::Active},
      json::Word<CredentialState>{"pending_activation", CredentialState::PendingActivation}};
}

struct IdentityRecord {
  std::string schema_version{kIdentityTag};
  Uuid organization_id;
  Uuid pool_id;
  Uuid node_id;
  std::string credential;
  std::string credential_expires_at;
  CredentialState credential_state = CredentialState::Active;
  std::optional<std::string> previous_credential;
  std::optional<std::string> previous_credential_expires_at;

  friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<IdentityRecord>(
        "IdentityRecord", UnknownKeys::Refuse,
        required("schemaVersion", &IdentityRecord::schema_version),
        required("organizationId", &IdentityRecord::organization_id),
        required("poolId", &IdentityRecord::pool_id), required("nodeId", &IdentityRecord::node_id),
        required("credential", &IdentityRecord::credential),
        required("credentialExpiresAt", &IdentityRecord::credential_expires_at),
        defaulted("credentialState", &IdentityRecord::credential_state, WhenDefault::OmitDefault),
        optional("previousCredential", &IdentityRecord::previous_credential, WhenNone::Omit),
        optional("previousCredentialExpiresAt", &IdentityRecord::previous_credential_expires_at,
                 WhenNone::Omit));
  }
};

// Overwrites both credential texts with zeros; the record is discarded or refilled after.
void wipe_credentials(IdentityRecord& record) noexcept;

// Whether the text is a device credential in the credential text form.
bool is_device_credential(std::string_view text);

enum class IdentityError : std::uint8_t {
  UnsupportedVersion,
  InconsistentRotationState,
  InvalidCredential,
  InvalidExpiry,
  ScopeChanged,
  InvalidTransition,
};

std::string_view message(IdentityError error);

std::expected<void, IdentityError> validate_identity_record(const IdentityRecord& record);

// Whether `next` may overwrite `current` in custody. Only a swap to the retained alternate
// names an expected credential.
std::expected<void, IdentityError> validate_identity_transition(
    const IdentityRecord& current, const IdentityRecord& next,
    std::optional<std::string_view> expected_credential);

// The identity passed on standard input to a re-executed daemon (read only).
struct IdentityHandoff {
  std::string schema_version;
  std::string state_path;
  IdentityRecord identity;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<IdentityHandoff>("IdentityHandoff", UnknownKeys::Refuse,
                                   required("schemaVersion", &IdentityHandoff::schema_version),
                                   required("statePath", &IdentityHandoff::state_path),
                                   required("identity", &IdentityHandoff::identity));
  }
};

// Stands in the state file while the node's local state is removed.
struct DecommissionMarker {
  std::string schema_version{kDecommissionMarkerTag};
  Uuid organization_id;
  Uuid node_id;
  std::optional<Uuid> state_reference;

  friend bool operator==(const DecommissionMarker&, const DecommissionMarker&) = default;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<DecommissionMarker>(
        "DecommissionMarker", UnknownKeys::Refuse,
        required("schemaVersion", &DecommissionMarker::schema_version),
        required("organizationId", &DecommissionMarker::organization_id),
        required("nodeId", &DecommissionMarker::node_id),
        optional("stateReference", &DecommissionMarker::state_reference, WhenNone::Omit));
  }
};

// A one-key view of any state file: only its tag is read, every other key is skipped. The status
// command and the decommission check read the file through this one record, which also takes
// an array holding exactly the tag.
struct StateVersionProbe {
  std::string schema_version;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return with_array_form(
        record<StateVersionProbe>("StateVersionProbe", UnknownKeys::Ignore,
                                  required("schemaVersion", &StateVersionProbe::schema_version)));
  }
};

// The readers check shape only; callers compare the tags.
std::expected<IdentityRecord, json::ReadError> read_identity_record(std::string_view text);
std::expected<IdentityHandoff, json::ReadError> read_identity_handoff(std::string_view text);
std::expected<DecommissionMarker, json::ReadError> read_decommission_marker(std::string_view text);
std::expected<StateVersionProbe, json::ReadError> read_state_version(std::string_view text);

}  // namespace kelvo_agent::identity
