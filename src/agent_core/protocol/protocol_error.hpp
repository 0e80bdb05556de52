#pragma once

#include <string_view>

namespace kelvo_agent_core::protocol {

// A hub answer that is well-formed JSON but breaks the contract.
enum class ProtocolError {
  UnsupportedContractVersion,
  InvalidDeviceCredential,
  ActivationNotRequired,
  InvalidCredentialRotationWindow,
  UnexpectedAcknowledgementStatus,
  UnexpectedReleaseStatus,
  UnexpectedOperationResolution,
  InvalidOperationResolutionRequest,
  UnexpectedRenewalStatus,
  MessageCourierPayloadMismatch,
  InvalidMediaControl,
  UnexpectedCrewsAnswer,
  InvalidSocialAgentLease,
};

// The fixed sentence shown to people.
std::string_view message(ProtocolError error);

// The variant's name, for debugging output.
std::string_view debug_name(ProtocolError error);

// The contract tag of hub requests and answers.
inline constexpr std::string_view kContractTag = "kelvo.contracts/1";

}  // namespace kelvo_agent_core::protocol
