#include "agent/linux_state/state_hold.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/os_error.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using file_access::FileError;
using file_access::FileFailure;
using kelvo_support::UniqueFd;

constexpr std::string_view kRunnerTag = "kelvo.agent-state-runner/1";
// A runner's record names one process and a socket path: far less than this.
constexpr std::size_t kMaxRunnerRecord = 65536;

// What a check refused is told in the check's own sentence; what the system refused, in its words.
std::string reason_of(const FileFailure& failure) {
  const bool checked = file_access::refused(failure) || failure.kind == FileError::InvalidPath ||
                       failure.kind == FileError::DirectoryNotReal ||
                       failure.kind == FileError::DirectoryNotPrivate;
  if (checked || failure.sys_errno == 0) return std::string(file_access::message(failure.kind));
  return kelvo_support::os_error_text(failure.sys_errno);
}

StateHoldError fault(fs::path file, const FileFailure& failure) {
  return StateHoldError{.held_elsewhere = false,
                        .holder = std::nullopt,
                        .file = std::move(file),
                        .reason = reason_of(failure)};
}

FileFailure system_failure(int error_number) {
  return FileFailure{.kind = FileError::Io, .sys_errno = error_number};
}

bool alive_elsewhere(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  const auto id = static_cast<pid_t>(pid);
  if (id == ::getpid()) return false;
  return ::kill(id, 0) == 0 || errno == EPERM;
}

// The state's directory, as every private record's: a real directory of this user, closed to
// group and others.
std::expected<UniqueFd, FileFailure> open_private_directory(const fs::path& directory) {
  auto dir = file_access::open_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  struct stat info {};
  if (::fstat(dir->get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(FileFailure{.kind = FileError::DirectoryNotPrivate});
  }
  return std::move(*dir);
}

// The hold file, made when missing: an empty private file of this user with one name. It needs
// no sync into its directory, since the lock on it ends with its holder whatever the disk keeps.
std::expected<UniqueFd, FileFailure> open_hold_file(int directory_fd, const std::string& name) {
  auto lock =
      file_access::open_file_at(directory_fd, name, {.write = true, .create = true, .mode = 0600});
  if (!lock) return std::unexpected(lock.error());
  struct stat info {};
  if (::fstat(lock->get(), &info) != 0) return std::unexpected(system_failure(errno));
  const auto refused = [](FileError kind) { return std::unexpected(FileFailure{.kind = kind}); };
  if (info.st_nlink != 1) return refused(FileError::SeveralLinks);
  if (info.st_uid != ::geteuid()) return refused(FileError::ForeignOwner);
  if ((info.st_mode & 077) != 0) return refused(FileError::FileNotPrivate);
  if (info.st_size != 0) return refused(FileError::TooLarge);
  return std::move(*lock);
}

std::expected<std::string, FileFailure> read_runner_text(int directory_fd,
                                                         const std::string& name) {
  const uid_t owner[] = {::geteuid()};
  return file_access::read_file_at(
      directory_fd, name,
      {.max_bytes = kMaxRunnerRecord, .owners = owner, .private_mode = true, .one_link = true});
}

// The runner written down beside the lock, when its record names a live process. A record
// left by a runner that has ended names a process that is gone, or one that holds nothing.
std::optional<StateRunner> written_runner(int directory_fd, std::string_view state_name) {
  auto text = read_runner_text(directory_fd, state_runner_name(state_name));
  if (!text) return std::nullopt;
  auto runner = kelvo_support::json::read<StateRunner>(*text);
  if (!runner || runner->schema_version != kRunnerTag) return std::nullopt;
  if (!alive_elsewhere(runner->pid)) return std::nullopt;
  return std::move(*runner);
}

// Replaces the record a runner left, as every small private record is written. Anything else at
// its name (a FIFO, a link, a directory, a file too large or open to others) was put there by
// something other than a runner, and is refused rather than replaced unseen.
std::expected<RunnerRecordWrite, StateHoldError> write_runner(int directory_fd,
                                                              const fs::path& directory,
                                                              std::string_view state_name,
                                                              const StateRunner& runner) {
  const std::string name = state_runner_name(state_name);
  fs::path path = directory / name;
  if (auto left = read_runner_text(directory_fd, name);
      !left && left.error().kind != FileError::NotFound) {
    return std::unexpected(fault(std::move(path), left.error()));
  }
  auto written = kelvo_support::private_file::write_durable(directory_fd, name,
                                                            kelvo_support::json::write(runner));
  if (!written)
    return std::unexpected(fault(std::move(path), system_failure(written.error().sys_errno)));
  return RunnerRecordWrite{.path = std::move(path), .written = *written};
}

struct Locked {
  fs::path directory;
  UniqueFd directory_fd;
  UniqueFd lock;
};

std::expected<Locked, StateHoldError> lock_alone(const fs::path& state_path) {
  const fs::path directory = state_path.parent_path();
  const std::string state_name = state_path.filename().string();
  if (directory.empty() || state_name.empty()) {
    return std::unexpected(fault(state_path, FileFailure{.kind = FileError::InvalidPath}));
  }
  const std::string hold_name = state_hold_name(state_name);
  const fs::path hold_path = directory / hold_name;
  auto dir = open_private_directory(directory);
  if (!dir) return std::unexpected(fault(hold_path, dir.error()));
  auto lock = open_hold_file(dir->get(), hold_name);
  if (!lock) return std::unexpected(fault(hold_path, lock.error()));
  if (auto locked = kelvo_support::lock_within(lock->get(), kelvo_support::kStateLockPatience,
                                               kelvo_support::LockKind::Exclusive);
      !locked) {
    if (locked.error().busy) {
      return std::unexpected(StateHoldError{.held_elsewhere = true,
                                            .holder = written_runner(dir->get(), state_name),
                                            .file = {},
                                            .reason = {}});
    }
    return std::unexpected(fault(hold_path, system_failure(locked.error().error_number)));
  }
  return Locked{directory, std::move(*dir), std::move(*lock)};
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
  auto written = write_runner(locked->directory_fd.get(), locked->directory,
                              state_path.filename().string(), runner);
  if (!written) return std::unexpected(std::move(written.error()));
  return StateHold(state_path, std::move(locked->lock), std::move(*written));
}

std::expected<StateHold, StateHoldError> StateHold::for_removal(const fs::path& state_path) {
  auto locked = lock_alone(state_path);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return StateHold(state_path, std::move(locked->lock), std::nullopt);
}

}  // namespace kelvo_agent::linux_state
