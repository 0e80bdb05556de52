#pragma once

#include "agent/cli/dispatcher.hpp"

namespace kelvo_agent {

// `readiness [--human]`: the daemon's readiness record, exit 0 only when it says "ready".
// Any other verdict, and a daemon that cannot be reached, end the process with status 2.
Outcome readiness_command(const Invocation& invocation);

}  // namespace kelvo_agent
