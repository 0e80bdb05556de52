#include "agent/host/hardware_commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "support/os_error.hpp"
#include "support/process_start.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/io_thread.hpp"

namespace kelvo_agent::hardware {
namespace {

namespace text = kelvo_support::text;
using std::chrono::steady_clock;

constexpr std::uint64_t kMebibyte = 1'048'576;
constexpr std::uint64_t kNoSessionsIdleSeconds = 31'536'000;

using Fd = kelvo_support::UniqueFd;

// A started child that is killed with its group and reaped unless it was reaped already.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  void kill_group() const {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // The wait status, or the errno of a failed wait.
  std::expected<int, int> reap() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno != EINTR) return std::unexpected(errno);
    }
    reaped_ = true;
    return status;
  }
  // True once the child has ended within `limit`, false while it still runs. An ended child is
  // left unreaped, so its id, and with it its group's, cannot go to another process before
  // the group is killed.
  std::expected<bool, int> wait_for(std::chrono::milliseconds limit,
                                    const std::atomic<bool>* give_up) {
    // The give-up flag is looked at between slices of the wait.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto deadline = steady_clock::now() + limit;
    const Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
      siginfo_t info{};
      const int done = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (done == 0 && info.si_pid == pid_) return true;
      if (done != 0 && errno != EINTR) return std::unexpected(errno);
      if (give_up != nullptr && give_up->load()) return false;
      const auto left = std::min(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()),
          give_up != nullptr ? kSlice : std::chrono::milliseconds::max());
      if (left.count() <= 0) return false;
      if (handle.get() >= 0) {
        pollfd ready{handle.get(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
      } else {
        // Kernels without process descriptors: poll the child.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What the reader thread hands back; shared because an unfinished reader may be left behind.
struct ReaderState {
  std::atomic<bool> finished{false};
  std::string bytes;
  int read_error = 0;
  bool panicked = false;
};

void read_all(Fd fd, std::size_t limit, ReaderState& state) noexcept {
  try {
    constexpr std::size_t kChunk = 65536;
    while (state.bytes.size() < limit) {
      const std::size_t at = state.bytes.size();
      const std::size_t want = std::min(kChunk, limit - at);
      state.bytes.resize(at + want);
      const ssize_t n = ::read(fd.get(), state.bytes.data() + at, want);
      if (n <= 0) {
        state.bytes.resize(at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) state.read_error = errno;
        break;
      }
      state.bytes.resize(at + static_cast<std::size_t>(n));
    }
  } catch (...) {
    state.panicked = true;
  }
  // Closing here lets a writer that is still going see a broken pipe instead of blocking.
  fd.reset();
  state.finished.store(true, std::memory_order_release);
}

std::unexpected<RunnerError> fail(RunnerFault fault, const std::string& program, int error = 0) {
  return std::unexpected(RunnerError{fault, program, error});
}

std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = line.find(',');
    pieces.push_back(text::trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string RunnerError::message() const {
  switch (fault) {
    case RunnerFault::CouldNotStart:
      return "hardware probe could not start " + program;
    case RunnerFault::OutputUnavailable:
      return "probe output was unavailable";
    case RunnerFault::System:
    case RunnerFault::ReadFailed:
      return kelvo_support::os_error_text(os_error);
    case RunnerFault::ReaderPanicked:
      return "probe reader thread panicked";
    case RunnerFault::OutputTooLarge:
      return "hardware probe output from " + program + " is too large";
    case RunnerFault::TimedOut:
      return "hardware probe command timed out: " + program;
    case RunnerFault::CommandFailed:
      return "hardware probe command failed: " + program;
  }
  return {};
}

bool CommandResult::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<CommandResult, RunnerError> bounded_command_status_output(
    const std::string& program, std::span<const std::string> args, const RunnerLimits& limits) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(RunnerFault::OutputUnavailable, program);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  namespace process_start = kelvo_support::process_start;
  const auto started = process_start::start({.program = program,
                                             .arguments = std::move(arguments),
                                             .output = write_end.get(),
                                             .group = process_start::Group::Own});
  if (!started) return fail(RunnerFault::CouldNotStart, program);
  const pid_t pid = *started;
  Child child(pid);
  write_end.reset();

  auto state = std::make_shared<ReaderState>();
  std::thread reader;
  try {
    reader =
        std::thread([fd = std::move(read_end), state, limit = limits.output_cap + 1]() mutable {
          read_all(std::move(fd), limit, *state);
        });
  } catch (const std::system_error& error) {
    return fail(RunnerFault::System, program, error.code().value());
  }

  const auto waited = child.wait_for(limits.wait, limits.give_up.get());
  if (!waited) {
    reader.detach();
    return fail(RunnerFault::System, program, waited.error());
  }
  // Ended or not, whatever the program left in its group goes with it: a background process
  // would otherwise hold the output pipe, and the reader, for as long as it likes.
  child.kill_group();
  const auto reaped = child.reap();
  if (!reaped) {
    reader.detach();
    return fail(RunnerFault::System, program, reaped.error());
  }
  const auto grace_end = steady_clock::now() + limits.reader_grace;
  while (!state->finished.load(std::memory_order_acquire) && steady_clock::now() < grace_end) {
    std::this_thread::sleep_for(limits.reader_poll);
  }
  if (!state->finished.load(std::memory_order_acquire)) {
    // A descendant that left the group still holds the pipe; the reader ends by itself once
    // the last holder of the write end is gone.
    reader.detach();
    return fail(RunnerFault::TimedOut, program);
  }
  reader.join();
  if (!*waited) return fail(RunnerFault::TimedOut, program);
  if (state->panicked) return fail(RunnerFault::ReaderPanicked, program);
  if (state->read_error != 0) return fail(RunnerFault::ReadFailed, program, state->read_error);
  if (state->bytes.size() > limits.output_cap) return fail(RunnerFault::OutputTooLarge, program);
  return CommandResult{*reaped, std::move(state->bytes)};
}

std::expected<std::string, RunnerError> bounded_command_output(const std::string& program,
                                                               std::span<const std::string> args,
                                                               const RunnerLimits& limits) {
  auto result = bounded_command_status_output(program, args, limits);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->success()) return fail(RunnerFault::CommandFailed, program);
  return std::move(result->output);
}

struct CommandProbe::MissingTools {
  std::mutex mutex;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> until;
};

CommandProbe::CommandProbe(ProbeCommands commands, RunnerLimits limits, Clock now)
    : commands_(std::move(commands)),
      limits_(limits),
      now_(std::move(now)),
      missing_(std::make_shared<MissingTools>()) {}

std::optional<std::string> CommandProbe::run(const std::string& program,
                                             std::initializer_list<std::string> args) const {
  const auto now = now_();
  {
    const std::lock_guard held(missing_->mutex);
    const auto found = missing_->until.find(program);
    if (found != missing_->until.end() && now < found->second) return std::nullopt;
  }
  // A tool that is not installed, or that fails (loginctl without a login manager), costs a
  // process start every cycle otherwise.
  const auto leave_alone = [&](std::chrono::system_clock::duration interval) {
    const std::lock_guard held(missing_->mutex);
    missing_->until[program] = now + interval;
  };
  // A missing or unrunnable program fails the start itself (posix_spawn reports the exec's error).
  auto output = bounded_command_output(program, std::span(args.begin(), args.size()), limits_);
  if (!output) {
    if (output.error().fault == RunnerFault::CouldNotStart) leave_alone(kMissingToolRecheck);
    if (output.error().fault == RunnerFault::CommandFailed) leave_alone(kFailedToolRetry);
    return std::nullopt;
  }
  {
    const std::lock_guard held(missing_->mutex);
    missing_->until.erase(program);
  }
  return text::decode_lossy(*output);
}

std::vector<kelvo_agent_core::protocol::Accelerator> CommandProbe::probe_accelerators() const {
  constexpr std::size_t kMaxAccelerators = 32;
  constexpr std::size_t kMaxText = 160;
  std::vector<kelvo_agent_core::protocol::Accelerator> found;
  const auto output = run(commands_.nvidia_smi, {"--query-gpu=name,memory.total,driver_version",
                                                 "--format=csv,noheader,nounits"});
  if (!output) return found;
  for (const std::string_view line : text::lines(*output)) {
    if (found.size() >= kMaxAccelerators) break;
    const auto pieces = split_commas(line);
    if (pieces.size() != 3 || pieces[0].empty() || pieces[1].empty() || pieces[2].empty()) {
      continue;
    }
    const auto mebibytes = text::parse_unsigned(pieces[1]);
    if (!mebibytes) continue;
    found.push_back({kelvo_agent_core::protocol::AcceleratorVendor::Nvidia,
                     text::first_chars(pieces[0], kMaxText),
                     text::saturating_mul(*mebibytes, kMebibyte), "cuda",
                     text::first_chars(pieces[2], kMaxText)});
  }
  return found;
}

std::optional<std::uint64_t> CommandProbe::probe_gpu_free_vram_bytes() const {
  const auto output = run(commands_.nvidia_smi, {"--query-gpu=memory.used,memory.total",
                                                 "--format=csv,noheader,nounits"});
  if (!output) return std::nullopt;
  std::uint64_t sum = 0;
  bool counted = false;
  for (const std::string_view line : text::lines(*output)) {
    const auto pieces = split_commas(line);
    if (pieces.size() < 2) continue;
    const auto used = text::parse_unsigned(pieces[0]);
    const auto total = text::parse_unsigned(pieces[1]);
    if (!used || !total) continue;
    const std::uint64_t free_mib = *used > *total ? 0 : *total - *used;
    sum = text::saturating_add(sum, text::saturating_mul(free_mib, kMebibyte));
    counted = true;
  }
  if (!counted) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> CommandProbe::probe_idle_seconds() const {
  const auto listing = run(commands_.loginctl, {"list-sessions", "--no-legend"});
  if (!listing) return std::nullopt;
  std::vector<std::string> outputs;
  for (const std::string_view line : text::lines(*listing)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    const std::string id(trimmed.substr(0, trimmed.find_first_of(" \t")));
    auto shown = run(commands_.loginctl,
                     {"show-session", id, "--property=IdleHint", "--property=IdleSinceHint"});
    if (!shown) return std::nullopt;
    outputs.push_back(std::move(*shown));
  }

  const auto since_epoch = now_().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  const auto now_micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch);
  const auto now_us = static_cast<std::uint64_t>(now_micros.count());
  if (outputs.empty()) return kNoSessionsIdleSeconds;

  std::uint64_t latest_idle_since = 0;
  for (const std::string& output : outputs) {
    std::optional<bool> hint;
    std::optional<std::optional<std::uint64_t>> since;  // outer: seen; inner: parsed
    for (const std::string_view line : text::lines(output)) {
      if (line.starts_with("IdleHint=")) {
        hint = text::trim(line.substr(9)) == "yes";
      } else if (line.starts_with("IdleSinceHint=")) {
        since = text::parse_unsigned(text::trim(line.substr(14)));
      }
    }
    if (hint == false) return 0;
    if (!hint || !since || !*since) return std::nullopt;
    latest_idle_since = std::max(latest_idle_since, **since);
  }
  return (now_us > latest_idle_since ? now_us - latest_idle_since : 0) / 1'000'000;
}

std::optional<std::string> CommandProbe::probe_local_time_label() const {
  const auto output = run(commands_.date, {"+%H:%M"});
  if (!output) return std::nullopt;
  const std::string_view label = text::trim(*output);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

}  // namespace kelvo_agent::hardware
