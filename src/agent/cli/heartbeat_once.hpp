#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

#include "agent/base/command_error.hpp"
#include "agent/linux_state/identity.hpp"

namespace kelvo_agent {

// `heartbeat-once`: one session and one heartbeat outside the daemon, after finishing a rotation
// left pending.
boost::asio::awaitable<Outcome> heartbeat_once(std::ostream& out);

// The identity file as the one-shot commands take it: read, refused (credentials wiped) when its
// version is not this build's, and read again after a rotation when the credential is not active.
boost::asio::awaitable<std::expected<identity::IdentityRecord, CommandError>> load_active_identity(
    const std::string& state_path);

}  // namespace kelvo_agent
