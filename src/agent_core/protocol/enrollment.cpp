#include "agent_core/protocol/enrollment.hpp"

namespace kelvo_agent_core::protocol {

namespace json = kelvo_support::json;

json::ReadStatus LenientAdmissionStateForm::read(json::Value v,
                                                 std::optional<AdmissionState>& out) {
  out.reset();
  if (v.kind() != json::Kind::String) return {};
  for (const auto& entry : json_words(AdmissionState{})) {
    if (entry.text == v.string()) out = entry.value;
  }
  return {};
}

void LenientAdmissionStateForm::write(json::Writer& w, const std::optional<AdmissionState>& in) {
  if (in) {
    w.string(json::word_text(*in));
  } else {
    w.null();
  }
}

std::expected<void, ProtocolError> require_credential_rotation_window(
    const kelvo_support::Timestamp& credential_expires_at,
    const kelvo_support::Timestamp& activation_deadline_at) {
  if (credential_expires_at > activation_deadline_at) return {};
  return std::unexpected(ProtocolError::InvalidCredentialRotationWindow);
}

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentEnrollmentRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::GuestTiers);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::GuestProfile);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentEnrollmentResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentCredentialRotationResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::DeviceCredentialActivationReceipt);
