#pragma once

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <string>
#include <vector>

#include "agent/base/command_error.hpp"

namespace kelvo_agent {

// `leave`: the hub releases the node first; only then is the local state removed and the
// receipt printed. `program_arguments` is the whole argument vector, program name first.
boost::asio::awaitable<Outcome> leave(const std::vector<std::string>& program_arguments,
                                      std::ostream& out);

}  // namespace kelvo_agent
