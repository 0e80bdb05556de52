#pragma once

// Who may use the node's state beside the identity file. A daemon holds it shared for its whole
// run; a command that removes the state (`leave`, `decommission-local-state`, the Home leave's
// finish) holds it alone from its first check to its last removal. So a removal never starts
// under a running daemon, and a daemon never starts in the middle of one. The lock has a file of
// its own, beside custody's: custody's lock and the state directory are taken alone by shorter
// moves that a shared hold for a whole run would shut out.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "support/file_lock.hpp"

namespace kelvo_agent::linux_state {

struct StateHoldError {
  // Another process holds it the other way (a daemon, or a removal) past the patience.
  bool held_elsewhere = false;
  // Otherwise why the lock file could not be opened or locked.
  CustodyError custody = CustodyError::Unavailable;
};

class StateHold {
 public:
  // Blocking: a bounded lock wait (support/file_lock's state patience).
  static std::expected<StateHold, StateHoldError> for_run(const std::filesystem::path& state_path);
  static std::expected<StateHold, StateHoldError> for_removal(
      const std::filesystem::path& state_path);

  // The identity file this hold is for.
  const std::filesystem::path& state_path() const { return state_path_; }

 private:
  static std::expected<StateHold, StateHoldError> take(const std::filesystem::path& state_path,
                                                       kelvo_support::LockKind kind);
  StateHold(std::filesystem::path state_path, FileDescriptor lock)
      : state_path_(std::move(state_path)), lock_(std::move(lock)) {}

  std::filesystem::path state_path_;
  FileDescriptor lock_;
};

// The name of the lock file beside the identity file named `state_name`.
std::string state_hold_name(std::string_view state_name);

}  // namespace kelvo_agent::linux_state
