#include "agent_core/protocol/protocol_error.hpp"

#include <array>
#include <cstddef>

namespace kelvo_agent_core::protocol {
namespace {

struct Entry {
  std::string_view name;
  std::string_view message;
};

// Indexed by the enumerator's value, in declaration order.
constexpr std::array<Entry, 13> kEntries{{
    {"UnsupportedContractVersion", "the response used an unsupported contract version"},
    {"InvalidDeviceCredential", "the device credential format is invalid"},
    {"ActivationNotRequired", "the rotation response did not require explicit activation"},
    {"InvalidCredentialRotationWindow",
     "the rotation response used an invalid activation or expiration window"},
    {"UnexpectedAcknowledgementStatus", "the acknowledgement response used an unexpected status"},
    {"UnexpectedReleaseStatus", "the release response used an unexpected status"},
    {"UnexpectedOperationResolution",
     "the operation resolution response was internally inconsistent"},
    {"InvalidOperationResolutionRequest",
     "the operation resolution request used an invalid idempotency key"},
    {"UnexpectedRenewalStatus", "the renewal response used an unexpected status"},
    {"MessageCourierPayloadMismatch",
     "the couriered message did not match the digest the hub stated"},
    {"InvalidMediaControl", "the media control message is invalid"},
    {"UnexpectedCrewsAnswer", "the crews answer was internally inconsistent"},
    {"InvalidSocialAgentLease", "the agent lease format is invalid"},
}};

const Entry& entry(ProtocolError error) { return kEntries.at(static_cast<std::size_t>(error)); }

}  // namespace

std::string_view message(ProtocolError error) { return entry(error).message; }

std::string_view debug_name(ProtocolError error) { return entry(error).name; }

}  // namespace kelvo_agent_core::protocol
