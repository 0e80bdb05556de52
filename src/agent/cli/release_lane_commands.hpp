#pragma once

// The commands that reach the signed lanes directly: stage-update, lane-document, halt-check,
// package-update and model-list.

#include <iosfwd>

#include "agent/cli/dispatcher.hpp"
#include "support/environment.hpp"

namespace kelvo_agent {

// Downloads and verifies one target into a staging directory, every input from the environment.
Outcome stage_update(std::ostream& out, const kelvo_support::environment::EnvLookup& env =
                                            kelvo_support::environment::process_environment());

Outcome lane_document_command(const Invocation& invocation);
Outcome halt_check_command(const Invocation& invocation);
Outcome package_update_command(const Invocation& invocation);
Outcome model_list_command(const Invocation& invocation);

}  // namespace kelvo_agent
