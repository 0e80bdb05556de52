#pragma once

#include <boost/json/object.hpp>

#include "agent/control/control.hpp"

namespace kelvo_agent::control {

// The "hardware-scan" answer: the capability vector sensed now, what the environment declares,
// what the machine reports and the benchmark views. Blocking (reads system files, may run probe
// programs); never refuses: a failing step shows as null or as "sensingError".
boost::json::object hardware_scan_response(const ControlState& state, bool native_jobs,
                                           bool engine_serving, bool teaching);

}  // namespace kelvo_agent::control
