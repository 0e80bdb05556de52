#include "agent/linux_state/identity.hpp"

#include <cstring>

#include "agent_core/protocol/device_credential.hpp"
#include "support/time.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::identity {
namespace {

bool is_rfc3339(std::string_view text) {
  return kelvo_support::Timestamp::parse_rfc3339(text).has_value();
}

bool rotation_state_consistent(const IdentityRecord& record) {
  const bool pending = record.credential_state == CredentialState::PendingActivation;
  return pending == record.previous_credential.has_value() &&
         pending == record.previous_credential_expires_at.has_value();
}

// The rows of the replacement table, checked after the scope.
bool transition_allowed(const IdentityRecord& current, const IdentityRecord& next,
                        std::optional<std::string_view> expected) {
  using enum CredentialState;
  const auto from = current.credential_state;
  const auto to = next.credential_state;
  if (from == Active && to == PendingActivation) {
    return next.previous_credential == current.credential &&
           next.previous_credential_expires_at == current.credential_expires_at &&
           next.credential != current.credential;
  }
  if (from == Active && to == Active) {
    return expected.has_value() && next.credential == *expected &&
           next.credential != current.credential && !next.previous_credential &&
           !next.previous_credential_expires_at;
  }
  if (from == PendingActivation && to == Active) {
    const bool activated = next.credential == current.credential &&
                           next.credential_expires_at == current.credential_expires_at;
    const bool rolled_back = current.previous_credential &&
                             current.previous_credential_expires_at &&
                             next.credential == *current.previous_credential &&
                             next.credential_expires_at == *current.previous_credential_expires_at;
    return activated || rolled_back;
  }
  return false;
}

template <class T>
std::expected<T, json::ReadError> read_text(std::string_view text) {
  return json::read<T>(text);
}

}  // namespace

bool is_device_credential(std::string_view text) {
  // Only the verdict counts; the parsed value wipes itself on the way out.
  return kelvo_agent_core::protocol::DeviceCredential::parse(std::string(text)).has_value();
}

void wipe_credentials(IdentityRecord& record) noexcept {
  kelvo_support::wipe_string(record.credential);
  if (record.previous_credential) kelvo_support::wipe_string(*record.previous_credential);
}

std::string_view message(IdentityError error) {
  switch (error) {
    case IdentityError::UnsupportedVersion:
      return "unsupported identity file version";
    case IdentityError::InconsistentRotationState:
      return "identity credential rotation state is inconsistent";
    case IdentityError::InvalidCredential:
      return "the device credential format is invalid";
    case IdentityError::InvalidExpiry:
      return "the credential expiry is not an RFC 3339 date-time";
    case IdentityError::ScopeChanged:
      return "identity replacement changes its enrollment scope";
    case IdentityError::InvalidTransition:
      return "invalid identity credential-state transition";
  }
  return "unknown identity error";
}

std::expected<void, IdentityError> validate_identity_record(const IdentityRecord& record) {
  if (record.schema_version != kIdentityTag) {
    return std::unexpected(IdentityError::UnsupportedVersion);
  }
  if (!rotation_state_consistent(record)) {
    return std::unexpected(IdentityError::InconsistentRotationState);
  }
  if (!is_device_credential(record.credential)) {
    return std::unexpected(IdentityError::InvalidCredential);
  }
  if (!is_rfc3339(record.credential_expires_at)) {
    return std::unexpected(IdentityError::InvalidExpiry);
  }
  if (record.previous_credential && !is_device_credential(*record.previous_credential)) {
    return std::unexpected(IdentityError::InvalidCredential);
  }
  if (record.previous_credential_expires_at &&
      !is_rfc3339(*record.previous_credential_expires_at)) {
    return std::unexpected(IdentityError::InvalidExpiry);
  }
  return {};
}

std::expected<void, IdentityError> validate_identity_transition(
    const IdentityRecord& current, const IdentityRecord& next,
    std::optional<std::string_view> expected_credential) {
  if (next.organization_id != current.organization_id || next.pool_id != current.pool_id ||
      next.node_id != current.node_id) {
    return std::unexpected(IdentityError::ScopeChanged);
  }
  if (!transition_allowed(current, next, expected_credential)) {
    return std::unexpected(IdentityError::InvalidTransition);
  }
  return {};
}

std::expected<IdentityRecord, json::ReadError> read_identity_record(std::string_view text) {
  return read_text<IdentityRecord>(text);
}

std::expected<IdentityHandoff, json::ReadError> read_identity_handoff(std::string_view text) {
  return read_text<IdentityHandoff>(text);
}

std::expected<DecommissionMarker, json::ReadError> read_decommission_marker(std::string_view text) {
  return read_text<DecommissionMarker>(text);
}

std::expected<StateVersionProbe, json::ReadError> read_state_version(std::string_view text) {
  return read_text<StateVersionProbe>(text);
}

}  // namespace kelvo_agent::identity
