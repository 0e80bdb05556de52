#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"
#include "support/user_namespace.hpp"

// Where the daemon's control socket is, for every command that talks to the daemon.
namespace kelvo_agent::mcp {

// KELVO_AGENT_CONTROL_SOCKET_PATH when set and not empty; else "controlSocketPath" of the
// desktop app's "config/app.json" in the per-user support directory; else the default below. A
// config file that cannot be used is passed over; only a default that cannot be told fails.
std::expected<std::filesystem::path, std::string> resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment =
        kelvo_support::environment::process_environment());
// The same with the default already told, as default_control_socket_path() tells it.
std::expected<std::filesystem::path, std::string> resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment,
    const std::expected<std::filesystem::path, std::string>& default_path);

// What tells this user's uid outside every user namespace: the uid, where its namespace lies,
// and, in a namespace made directly in the initial one, the text of its /proc/self/uid_map (none
// when it cannot be read).
struct UserNamespaceView {
  uid_t uid = 0;
  kelvo_support::user_namespace::Level level = kelvo_support::user_namespace::Level::Unknown;
  std::optional<std::string> uid_map{};
};

// This process's own view; blocking, since telling the level may fork a probe.
UserNamespaceView this_user_namespace();

// "/tmp/lumaveste-<uid>/control.sock", where the commands look last, with the uid this user has
// outside every user namespace it runs in, so a daemon started under `unshare -r` or in a
// rootless container and the user's commands outside it meet at one path. Fails, asking for
// KELVO_AGENT_CONTROL_SOCKET_PATH, where that uid cannot be told: the map does not hold the uid
// or cannot be read, or the namespace lies inside another one (its map tells the parent's ids,
// not the host's) or at a depth that cannot be learnt.
std::expected<std::filesystem::path, std::string> default_control_socket_path(
    const UserNamespaceView& view);
std::expected<std::filesystem::path, std::string> default_control_socket_path();

// The uid that `uid` is one user namespace up from the one whose /proc/self/uid_map reads
// `uid_map`: the one the range holding it gives, however many ranges the map has. None where the
// map cannot tell: unparsable, or `uid` in none of its ranges.
std::optional<uid_t> outer_uid(std::string_view uid_map, uid_t uid);

}  // namespace kelvo_agent::mcp
