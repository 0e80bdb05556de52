#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"

// Where the daemon's control socket is, for every command that talks to the daemon.
namespace kelvo_agent::mcp {

// KELVO_AGENT_CONTROL_SOCKET_PATH when set and not empty; else "controlSocketPath" of the
// desktop app's "config/app.json" in the per-user support directory; else the default below. A
// config file that cannot be used is passed over; only a default that cannot be told fails.
std::expected<std::filesystem::path, std::string> resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment =
        kelvo_support::environment::process_environment());

// "/tmp/lumaveste-<uid>/control.sock", where the commands look last, with the uid this user has
// outside any user namespace it runs in, so a daemon started under `unshare -r` and the user's
// commands outside it meet at one path. Fails, asking for KELVO_AGENT_CONTROL_SOCKET_PATH, where
// the namespace's uid map does not tell that uid.
std::expected<std::filesystem::path, std::string> default_control_socket_path();

// The uid that `uid` is outside the user namespace whose /proc/self/uid_map reads `uid_map`: the
// same uid where the map takes it to itself (the host maps every id so), else the one the map's
// only range gives it. None where the map cannot tell: unparsable, `uid` not in it, or several
// ranges that do not keep it as it is.
std::optional<uid_t> outer_uid(std::string_view uid_map, uid_t uid);

}  // namespace kelvo_agent::mcp
