#pragma once

// Enrolling a machine as a node of the pool, and rotating and activating its device
// credential.

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "agent_core/protocol/session.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct AgentEnrollmentRequest {
  std::string schema_version{kContractTag};
  std::string invitation_token;  // its form is checked by the caller
  std::string agent_version;
  std::optional<std::string> lan_endpoint_id;
  std::optional<std::string> referral_token;

  friend bool operator==(const AgentEnrollmentRequest&, const AgentEnrollmentRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentEnrollmentRequest;
    return record<R>("AgentEnrollmentRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("invitationToken", &R::invitation_token),
                     required("agentVersion", &R::agent_version),
                     optional("lanEndpointId", &R::lan_endpoint_id, WhenNone::Omit),
                     optional("referralToken", &R::referral_token, WhenNone::Omit));
  }
};

// The rotation and activation calls send the session request's body.
using AgentCredentialRotationRequest = AgentSessionRequest;

enum class AdmissionState { Pending, Admitted };

constexpr auto json_words(AdmissionState) {
  using W = kelvo_support::json::Word<AdmissionState>;
  return std::array{W{"pending", AdmissionState::Pending}, W{"admitted", AdmissionState::Admitted}};
}

// Any value that is not one of the two words, null included, reads as no admission state:
// this key never fails the enrolment answer.
struct LenientAdmissionStateForm {
  static kelvo_support::json::ReadStatus read(kelvo_support::json::Value v,
                                              std::optional<AdmissionState>& out);
  static void write(kelvo_support::json::Writer& w, const std::optional<AdmissionState>& in);
};

struct GuestTiers {
  bool wasm_batch = false;
  bool shard_hosting = false;
  bool native = false;
  bool serving = false;

  friend bool operator==(const GuestTiers&, const GuestTiers&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = GuestTiers;
    return record<R>("GuestTiers", UnknownKeys::Ignore, defaulted("wasmBatch", &R::wasm_batch),
                     defaulted("shardHosting", &R::shard_hosting), defaulted("native", &R::native),
                     defaulted("serving", &R::serving));
  }
};

// What a guest node may take on.
struct GuestProfile {
  GuestTiers tiers;
  std::optional<std::string> label;

  friend bool operator==(const GuestProfile&, const GuestProfile&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = GuestProfile;
    return record<R>("GuestProfile", UnknownKeys::Ignore, defaulted("tiers", &R::tiers),
                     optional("label", &R::label, WhenNone::Omit));
  }
};

struct AgentEnrollmentResponse {
  std::string schema_version;
  kelvo_support::Uuid organization_id;
  kelvo_support::Uuid pool_id;
  kelvo_support::Uuid node_id;
  std::string credential;  // parsed as a device credential by the caller before it is kept
  kelvo_support::Timestamp credential_expires_at;
  ApprovalState approval_state = ApprovalState::Pending;
  std::optional<AdmissionState> admission_state;
  std::optional<bool> referral_bound;
  std::optional<std::string> citizenship;
  std::optional<GuestProfile> guest_profile;

  friend bool operator==(const AgentEnrollmentResponse&, const AgentEnrollmentResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentEnrollmentResponse;
    return record<R>("AgentEnrollmentResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("organizationId", &R::organization_id),
                     required("poolId", &R::pool_id), required("nodeId", &R::node_id),
                     required("credential", &R::credential),
                     required("credentialExpiresAt", &R::credential_expires_at),
                     required("approvalState", &R::approval_state),
                     defaulted<LenientAdmissionStateForm>("admissionState", &R::admission_state,
                                                          WhenDefault::OmitDefault),
                     optional("referralBound", &R::referral_bound, WhenNone::Omit),
                     optional("citizenship", &R::citizenship, WhenNone::Omit),
                     optional("guestProfile", &R::guest_profile, WhenNone::Omit));
  }
};

struct AgentCredentialRotationResponse {
  std::string schema_version;
  std::string credential;
  kelvo_support::Timestamp credential_expires_at;
  kelvo_support::Timestamp activation_deadline_at;
  bool activation_required = false;

  friend bool operator==(const AgentCredentialRotationResponse&,
                         const AgentCredentialRotationResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentCredentialRotationResponse;
    return record<R>("AgentCredentialRotationResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("credential", &R::credential),
                     required("credentialExpiresAt", &R::credential_expires_at),
                     required("activationDeadlineAt", &R::activation_deadline_at),
                     required("activationRequired", &R::activation_required));
  }
};

enum class CredentialActivationStatus { Activated };

constexpr auto json_words(CredentialActivationStatus) {
  return std::array{kelvo_support::json::Word<CredentialActivationStatus>{
      "activated", CredentialActivationStatus::Activated}};
}

struct DeviceCredentialActivationReceipt {
  std::string schema_version;
  CredentialActivationStatus status = CredentialActivationStatus::Activated;
  bool already_activated = false;

  friend bool operator==(const DeviceCredentialActivationReceipt&,
                         const DeviceCredentialActivationReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = DeviceCredentialActivationReceipt;
    return record<R>("DeviceCredentialActivationReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("alreadyActivated", &R::already_activated));
  }
};

// The rotated credential must outlive its activation deadline; equal times are refused.
std::expected<void, ProtocolError> require_credential_rotation_window(
    const kelvo_support::Timestamp& credential_expires_at,
    const kelvo_support::Timestamp& activation_deadline_at);

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentEnrollmentRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::GuestTiers);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::GuestProfile);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentEnrollmentResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentCredentialRotationResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::DeviceCredentialActivationReceipt);
