#pragma once

// Whether the machine may work now: the owner's policy against fresh host readings, tightened
// by the daemons above a guest or worker.

#include <optional>
#include <string_view>

#include "agent/host/contribution.hpp"
#include "agent/host/hardware_capabilities.hpp"

namespace kelvo_agent::daemon {

struct DaemonRuntime;

// One reading of the host for eligibility.
struct HostSample {
  // Idle time, power and thermal state, each absent when it cannot be read.
  contribution::HostReadings readings;
  // The label of the first rule that holds the machine back under the policy; none when eligible.
  std::optional<std::string_view> label;
  // The local time the label was judged at, when the policy's active hours asked for it; a
  // judgement under tightened rules reuses it.
  std::optional<std::optional<std::string>> local_time;
};

// Reads the host and judges it under `policy`. It starts probe programs (loginctl, date) and
// reads the kernel's files: work for the blocking pool.
HostSample sample_host(const contribution::PolicyState& policy,
                       const hardware::SensingSources& sensing);

// The label under `policy` of what `sample` read, without reading the host again.
std::optional<std::string_view> label_for(const contribution::PolicyState& policy,
                                          const HostSample& sample);

// "eligible", or "ineligible:" and the label.
std::string eligibility_text_of(const std::optional<std::string_view>& label);

}  // namespace kelvo_agent::daemon
