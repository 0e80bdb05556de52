#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_core/protocol/heartbeat.hpp"

// Facts that only outside programs know, read through one bounded runner.
namespace kelvo_agent::hardware {

struct RunnerLimits {
  std::chrono::milliseconds wait{5000};
  // Once true (the daemon's stop), a program still running is killed and counts as timed out.
  std::shared_ptr<const std::atomic<bool>> give_up;
  // After a forced stop, how long the output reader is given to finish.
  std::chrono::milliseconds reader_grace{2000};
  std::chrono::milliseconds reader_poll{20};
  std::size_t output_cap = 4'194'304;
};

enum class RunnerFault {
  CouldNotStart,
  OutputUnavailable,
  System,
  ReaderPanicked,
  ReadFailed,
  OutputTooLarge,
  TimedOut,
  CommandFailed,
};

struct RunnerError {
  RunnerFault fault;
  std::string program;
  int os_error = 0;

  std::string message() const;
};

struct CommandResult {
  int wait_status = 0;
  std::string output;

  // Exited normally with code 0.
  bool success() const;
};

// Runs `program` without a shell in a process group of its own, stdin and stderr on the null
// device, stdout captured up to the cap; the whole group is killed once the program has ended or
// the wait has run out, and the output is waited for no longer than the reader's grace.
std::expected<CommandResult, RunnerError> bounded_command_status_output(
    const std::string& program, std::span<const std::string> args, const RunnerLimits& limits = {});

// The output of a successful run; an unsuccessful exit is CommandFailed.
std::expected<std::string, RunnerError> bounded_command_output(const std::string& program,
                                                               std::span<const std::string> args,
                                                               const RunnerLimits& limits = {});

struct ProbeCommands {
  std::string nvidia_smi = "/usr/bin/nvidia-smi";
  std::string loginctl = "/usr/bin/loginctl";
  std::string date = "/bin/date";
};

// The four probes; none fails: an unusable answer is absent or an empty list.
class CommandProbe {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit CommandProbe(ProbeCommands commands = {}, RunnerLimits limits = {},
                        Clock now = &std::chrono::system_clock::now);

  // At most 32 accelerators from nvidia-smi; empty when it cannot tell.
  std::vector<kelvo_agent_core::protocol::Accelerator> probe_accelerators() const;
  std::optional<std::uint64_t> probe_gpu_free_vram_bytes() const;
  // Seconds since the most recently active login session went idle.
  std::optional<std::uint64_t> probe_idle_seconds() const;
  std::optional<std::string> probe_local_time_label() const;

 private:
  std::optional<std::string> run(const std::string& program,
                                 std::initializer_list<std::string> args) const;

  // Tools found missing, each with the time it is looked for again; copies share it.
  struct MissingTools;

  ProbeCommands commands_;
  RunnerLimits limits_;
  Clock now_;
  std::shared_ptr<MissingTools> missing_;
};

// How long a probe tool that is not installed is left alone before it is looked for again.
inline constexpr std::chrono::minutes kMissingToolRecheck{10};
// How long a probe tool that ran and failed is left alone before it is tried again.
inline constexpr std::chrono::minutes kFailedToolRetry{1};

}  // namespace kelvo_agent::hardware
