#include "agent/linux_state/state_hold.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "support/file_lock.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunnerTag = "kelvo.agent-state-runner/1";

StateHoldError refusal(CustodyError error) {
  return StateHoldError{.held_elsewhere = false, .custody = error, .holder = std::nullopt};
}

bool alive_elsewhere(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  const auto id = static_cast<pid_t>(pid);
  if (id == ::getpid()) return false;
  return ::kill(id, 0) == 0 || errno == EPERM;
}

// The runner written down beside the lock, when its record names a live process. A record
// left by a runner that has ended names a process that is gone, or one that holds nothing.
std::optional<StateRunner> written_runner(const Directory& dir, std::string_view state_name) {
  auto bytes = dir.read(state_runner_name(state_name));
  if (!bytes) return std::nullopt;
  auto runner = kelvo_support::json::read<StateRunner>(text_of(bytes->span()));
  if (!runner || runner->schema_version != kRunnerTag) return std::nullopt;
  if (!alive_elsewhere(runner->pid)) return std::nullopt;
  return std::move(*runner);
}

std::expected<void, CustodyError> write_runner(const Directory& dir, std::string_view state_name,
                                               const StateRunner& runner) {
  const std::string name = state_runner_name(state_name);
  const std::string text = kelvo_support::json::write(runner);
  auto replaced = dir.write(name, bytes_of(text), false);
  if (replaced || replaced.error() != CustodyError::Missing) return replaced;
  return dir.write(name, bytes_of(text), true);
}

struct Locked {
  Directory dir;
  FileDescriptor lock;
};

std::expected<Locked, StateHoldError> lock_alone(const fs::path& state_path) {
  const fs::path directory = state_path.parent_path();
  const std::string state_name = state_path.filename().string();
  if (directory.empty() || state_name.empty()) {
    return std::unexpected(refusal(CustodyError::Invalid));
  }
  auto dir = Directory::open(directory);
  if (!dir) return std::unexpected(refusal(dir.error()));
  auto lock = dir->open_lock(state_hold_name(state_name));
  if (!lock) return std::unexpected(refusal(lock.error()));
  if (auto locked = kelvo_support::lock_within(lock->get(), kelvo_support::kStateLockPatience,
                                               kelvo_support::LockKind::Exclusive);
      !locked) {
    if (locked.error().busy) {
      return std::unexpected(StateHoldError{.held_elsewhere = true,
                                            .custody = CustodyError::Conflict,
                                            .holder = written_runner(*dir, state_name)});
    }
    return std::unexpected(refusal(from_errno(locked.error().error_number)));
  }
  return Locked{std::move(*dir), std::move(*lock)};
}

}  // namespace

StateRunner StateRunner::of_this_process(std::string command,
                                         std::optional<std::string> control_socket) {
  return StateRunner{.schema_version = std::string(kRunnerTag),
                     .command = std::move(command),
                     .pid = static_cast<std::uint64_t>(::getpid()),
                     .control_socket = std::move(control_socket)};
}

std::string state_hold_name(std::string_view state_name) {
  std::string name(".");
  name.append(state_name).append(".daemon.lock");
  return name;
}

std::string state_runner_name(std::string_view state_name) {
  std::string name(".");
  name.append(state_name).append(".runner.json");
  return name;
}

std::string holder_text(const std::optional<StateRunner>& holder) {
  if (!holder) {
    return "another process (a daemon, a run-once, or a leave or decommission under way)";
  }
  const std::string pid = "pid " + std::to_string(holder->pid);
  if (holder->command == "run") {
    if (!holder->control_socket) return "a daemon (" + pid + ")";
    return "a daemon (" + pid + ", control socket " + *holder->control_socket + ")";
  }
  return "a " + holder->command + " (" + pid + ")";
}

std::expected<StateHold, StateHoldError> StateHold::for_run(const fs::path& state_path,
                                                            const StateRunner& runner) {
  auto locked = lock_alone(state_path);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (auto written = write_runner(locked->dir, state_path.filename().string(), runner); !written) {
    return std::unexpected(refusal(written.error()));
  }
  return StateHold(state_path, std::move(locked->lock));
}

std::expected<StateHold, StateHoldError> StateHold::for_removal(const fs::path& state_path) {
  auto locked = lock_alone(state_path);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return StateHold(state_path, std::move(locked->lock));
}

}  // namespace kelvo_agent::linux_state
