#pragma once

// Who may use the node's state beside the identity file. One process at a time holds it, alone:
// a runner (the daemon for its whole run, or a `run-once`), or a command that removes the state
// (`leave`, `decommission-local-state`, the Home leave's finish) from its first check to its last
// removal. So two runners never work one journal at once, a removal never starts under a runner,
// and no runner starts in the middle of a removal. The lock has a file of its own, beside
// custody's: custody's lock and the state directory are taken alone by shorter moves that a hold
// for a whole run would shut out.
//
// A runner writes itself down beside the lock once it holds it, so that a process the hold
// refuses can say which process holds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.hpp"
#include "support/private_file.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::linux_state {

// A runner as it wrote itself down.
struct StateRunner {
  std::string schema_version;
  // "run" or "run-once".
  std::string command;
  std::uint64_t pid = 0;
  // The daemon's control socket; none for a run-once.
  std::optional<std::string> control_socket;

  static StateRunner of_this_process(std::string command,
                                     std::optional<std::string> control_socket);

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<StateRunner>(
        "StateRunner", UnknownKeys::Refuse, required("schemaVersion", &StateRunner::schema_version),
        required("command", &StateRunner::command), required("pid", &StateRunner::pid),
        optional("controlSocket", &StateRunner::control_socket, WhenNone::Null));
  }
};

struct StateHoldError {
  // Another process holds it past the patience.
  bool held_elsewhere = false;
  // With `held_elsewhere`: the runner that holds it, when its record names a live process.
  std::optional<StateRunner> holder;
  // Otherwise the file at fault (the hold file, or the runner's record) and why: the private-file
  // check's own sentence, or the system's words for its error.
  std::filesystem::path file;
  std::string reason;
};

// Where a runner wrote itself down, and how that write ended.
struct RunnerRecordWrite {
  std::filesystem::path path;
  kelvo_support::private_file::Written written;
};

class StateHold {
 public:
  // Blocking: a bounded lock wait (support/file_lock's state patience), then the runner's record.
  static std::expected<StateHold, StateHoldError> for_run(const std::filesystem::path& state_path,
                                                          const StateRunner& runner);
  // Blocking: a bounded lock wait.
  static std::expected<StateHold, StateHoldError> for_removal(
      const std::filesystem::path& state_path);

  // The identity file this hold is for.
  const std::filesystem::path& state_path() const { return state_path_; }
  // The runner's record, for a run. Its write is done once it took its name; when the directory
  // sync after it failed, its durability is in doubt, which the runner tells as it tells any.
  const std::optional<RunnerRecordWrite>& runner_record() const { return runner_record_; }

 private:
  StateHold(std::filesystem::path state_path, kelvo_support::UniqueFd lock,
            std::optional<RunnerRecordWrite> runner_record)
      : state_path_(std::move(state_path)),
        lock_(std::move(lock)),
        runner_record_(std::move(runner_record)) {}

  std::filesystem::path state_path_;
  kelvo_support::UniqueFd lock_;
  std::optional<RunnerRecordWrite> runner_record_;
};

// The name of the lock file beside the identity file named `state_name`.
std::string state_hold_name(std::string_view state_name);
// The name of the runner's record beside the identity file named `state_name`.
std::string state_runner_name(std::string_view state_name);

// Who holds the node's state, for a sentence: "a daemon (pid 41, control socket /run/x.sock)",
// "a run-once (pid 42)", or, with no live runner written down, "another process (...)".
std::string holder_text(const std::optional<StateRunner>& holder);

}  // namespace kelvo_agent::linux_state
