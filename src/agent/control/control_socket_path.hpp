#pragma once

#include <filesystem>

#include "support/environment.hpp"

// Where the daemon's control socket is, for every command that talks to the daemon.
namespace kelvo_agent::mcp {

// KELVO_AGENT_CONTROL_SOCKET_PATH when set and not empty; else "controlSocketPath" of the
// desktop app's "config/app.json" in the per-user support directory; else
// "/tmp/lumaveste-<real uid>/control.sock". Never fails: a config file that cannot be used is
// passed over.
std::filesystem::path resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment =
        kelvo_support::environment::process_environment());

// "/tmp/lumaveste-<real uid>/control.sock", where the commands look last.
std::filesystem::path default_control_socket_path();

}  // namespace kelvo_agent::mcp
