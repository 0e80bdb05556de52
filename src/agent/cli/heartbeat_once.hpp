#pragma once

#include <boost/asio/awaitable.hpp>
#include <iosfwd>

#include "agent/cli/command_error.hpp"

namespace kelvo_agent {

// `heartbeat-once`: one session and one heartbeat outside the daemon, after finishing a rotation
// left pending.
boost::asio::awaitable<Outcome> heartbeat_once(std::ostream& out);

}  // namespace kelvo_agent
