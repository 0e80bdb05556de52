#pragma once

// Whether the machine may work now: the owner's policy against fresh host readings, tightened
// by the daemons above a guest or worker.

#include <optional>
#include <string_view>

#include "agent/host/contribution.hpp"
#include "agent/host/hardware_capabilities.hpp"

namespace kelvo_agent::daemon {

struct DaemonRuntime;

// Idle time, power and thermal state, each absent when it cannot be read.
contribution::HostReadings read_host(const hardware::SensingSources& sensing);

// The label of the first rule that holds the machine back under `policy`; none when eligible.
std::optional<std::string_view> label_for(const contribution::PolicyState& policy,
                                          const contribution::HostReadings& readings,
                                          const hardware::SensingSources& sensing);

// "eligible", or "ineligible:" and the label.
std::string eligibility_text_of(const std::optional<std::string_view>& label);

}  // namespace kelvo_agent::daemon
