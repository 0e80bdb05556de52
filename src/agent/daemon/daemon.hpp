#pragma once

// The contribution daemon: `run`.

#include <boost/asio/awaitable.hpp>
#include <iosfwd>

#include "agent/base/command_error.hpp"
#include "agent/daemon/daemon_seams.hpp"
#include "support/environment.hpp"

namespace kelvo_agent::daemon {

struct DaemonHost {
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::ostream* out = nullptr;  // standard output when left empty
  int input_fd = 0;             // where a hand-off arrives
  DaemonSeams seams = DaemonSeams::this_build();
};

// Start-up, then the cycle until a stop, a halt, an exec or an error ends the run. A
// `StartAgain` error asks the supervisor to start the daemon again.
boost::asio::awaitable<Outcome> run_daemon(DaemonHost host);

}  // namespace kelvo_agent::daemon
