#pragma once

#include <boost/asio/awaitable.hpp>
#include <iosfwd>

#include "agent/base/command_error.hpp"

namespace kelvo_agent {

// `run-once`: one work cycle by hand, without the daemon. Finishes what the work journal holds,
// or claims, runs and submits one assignment.
boost::asio::awaitable<Outcome> run_once(std::ostream& out);

}  // namespace kelvo_agent
