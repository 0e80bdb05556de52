#include "agent/linux_state/state_hold.hpp"

#include <cerrno>

#include "support/file_lock.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;

std::expected<StateHold, StateHoldError> hold_refused(CustodyError error) {
  return std::unexpected(StateHoldError{.held_elsewhere = false, .custody = error});
}

}  // namespace

std::string state_hold_name(std::string_view state_name) {
  std::string name(".");
  name.append(state_name).append(".daemon.lock");
  return name;
}

std::expected<StateHold, StateHoldError> StateHold::for_run(const fs::path& state_path) {
  return take(state_path, kelvo_support::LockKind::Shared);
}

std::expected<StateHold, StateHoldError> StateHold::for_removal(const fs::path& state_path) {
  return take(state_path, kelvo_support::LockKind::Exclusive);
}

std::expected<StateHold, StateHoldError> StateHold::take(const fs::path& state_path,
                                                         kelvo_support::LockKind kind) {
  const fs::path directory = state_path.parent_path();
  const std::string state_name = state_path.filename().string();
  if (directory.empty() || state_name.empty()) return hold_refused(CustodyError::Invalid);
  auto dir = Directory::open(directory);
  if (!dir) return hold_refused(dir.error());
  auto lock = dir->open_lock(state_hold_name(state_name));
  if (!lock) return hold_refused(lock.error());
  if (auto locked =
          kelvo_support::lock_within(lock->get(), kelvo_support::kStateLockPatience, kind);
      !locked) {
    if (locked.error().busy) {
      return std::unexpected(
          StateHoldError{.held_elsewhere = true, .custody = CustodyError::Conflict});
    }
    return hold_refused(from_errno(locked.error().error_number));
  }
  return StateHold(state_path, std::move(*lock));
}

}  // namespace kelvo_agent::linux_state
