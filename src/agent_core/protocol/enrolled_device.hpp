#pragma once

#include <optional>
#include <string>

#include "agent_core/protocol/device_credential.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// What an accepted enrolment leaves with the caller once the identity is stored.
struct EnrolledDevice {
  DeviceCredential credential;
  kelvo_support::Uuid organization_id;
  kelvo_support::Uuid pool_id;
  kelvo_support::Uuid node_id;
  std::optional<std::string> citizenship;
  std::optional<GuestProfile> guest_profile;
  std::optional<bool> referral_bound;
};

}  // namespace kelvo_agent_core::protocol
