// A small program that arms diagnostics collection as the daemon does and then fails:
//   kelvo_crash_fixture <state directory> <policy path> throw|signal

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include "agent/diagnostics/diagnostics.hpp"
#include "agent/diagnostics/diagnostics_crash.hpp"
#include "support/invariant.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  kelvo_agent::diagnostics::Collector collector({});
  kelvo_agent::diagnostics::install_hook(collector);
  collector.arm(argv[1], argv[2]);
  if (!collector.armed()) return 3;
  if (std::string_view(argv[3]) == "signal") {
    ::raise(SIGSEGV);
    return 4;
  }
  throw kelvo_support::InvariantFailure("the fixture's own failure");
}
