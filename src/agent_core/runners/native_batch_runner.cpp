#include "support/unique_fd.hpp"
#include "agent_core/runners/native_batch_runner.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/process_start.hpp"
#include "agent_core/runners/process_tree.hpp"

namespace kelvo_agent_core::native_batch_runner {
namespace {

using Kind = NativeExecutionErrorKind;
using Failure = std::unexpected<NativeExecutionError>;

constexpr std::size_t kHashChunkBytes = 1'048'576;
constexpr std::size_t kStdoutChunkBytes = 65'536;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long the tree walk keeps finding and killing new descendants before it gives up.
constexpr auto kContainLimit = std::chrono::milliseconds(1000);
constexpr std::string_view kNotRegularFile = "not a regular file";

using Fd = kelvo_support::UniqueFd;

std::string errno_text(int code) { return std::system_category().message(code); }

NativeExecutionError failure(Kind kind, std::string detail = {}) {
  return NativeExecutionError{kind, std::move(detail), 0};
}

// Opens one name inside `dir` without following a symbolic link anywhere on the way; the kernel
// does it in one step where openat2 exists, else the path is walked one component at a time.
int open_beneath(int dir, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC | O_NOFOLLOW));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return -1;
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    const auto part = relative.substr(start, slash - start);
    if (slash == std::string::npos) {
      return ::openat(current.get(), part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    current = std::move(next);
    start = slash + 1;
  }
}

// Creates the directories of `relative` below `dir`, refusing symbolic links on the way.
std::expected<void, std::string> make_parents_beneath(int dir, const std::string& relative) {
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return std::unexpected(errno_text(errno));
  std::size_t start = 0;
  for (auto slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', start)) {
    const auto part = relative.substr(start, slash - start);
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text(errno));
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(errno_text(errno));
    current = std::move(next);
    start = slash + 1;
  }
  return {};
}

// Hashes at most the file's own size, checking the deadline between chunks, so that a file that
// grows while it is read, or a huge one, cannot hold the job past its limit.
std::expected<std::string, NativeExecutionError> hash_descriptor(
    int fd, std::uint64_t size, std::chrono::steady_clock::time_point deadline) {
  kelvo_support::crypto::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kHashChunkBytes);
  std::uint64_t left = size;
  while (left > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return Failure(failure(Kind::ToolTimedOut));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failure(failure(Kind::ToolUnreadable, errno_text(errno)));
    }
    if (got == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  return kelvo_support::sha256_digest_text(hasher.finish());
}

struct StdoutCapture {
  std::vector<std::uint8_t> bytes;
  bool overflowed = false;
};

StdoutCapture drain_stdout(Fd pipe) {
  StdoutCapture capture;
  std::vector<std::uint8_t> chunk(kStdoutChunkBytes);
  while (true) {
    const ssize_t got = ::read(pipe.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto size = static_cast<std::size_t>(got);
    if (capture.bytes.size() + size > NATIVE_OUTPUT_MAX_BYTES) {
      capture.overflowed = true;
      break;
    }
    capture.bytes.insert(capture.bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  return capture;
}

// Kills the tool, its group and every process below it, and, when this process is the
// subreaper of its descendants, every orphan the tool left (they come back to us, and nothing
// else runs below a runner child). Called before the tool is reaped.
void contain(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  process_tree::kill_descendants(pid, kContainLimit);
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) {
    process_tree::kill_descendants(::getpid(), kContainLimit);
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::expected<std::vector<std::uint8_t>, NativeExecutionError> read_output_file(
    int workdir, const std::string& relative) {
  // Non-blocking so that a FIFO left at the path cannot stall the open.
  Fd file(open_beneath(workdir, relative, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) return Failure(failure(Kind::OutputMissing));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Failure(failure(Kind::OutputMissing));
  }
  if (static_cast<std::uint64_t>(info.st_size) > NATIVE_OUTPUT_MAX_BYTES) {
    return Failure(failure(Kind::OutputTooLarge));
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(kStdoutChunkBytes);
  while (true) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure(failure(Kind::OutputMissing));
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (bytes.size() > NATIVE_OUTPUT_MAX_BYTES) return Failure(failure(Kind::OutputTooLarge));
  }
  return bytes;
}

std::expected<void, std::string> write_input(int workdir, std::span<const std::uint8_t> input) {
  Fd file(::openat(workdir, std::string(NATIVE_INPUT_FILE_NAME).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(errno_text(errno));
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t put = ::write(file.get(), input.data() + written, input.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    written += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

std::string NativeExecutionError::message() const {
  switch (kind) {
    case Kind::ToolUnreadable:
      return "the tool binary could not be read: " + detail;
    case Kind::ToolDigestMismatch:
      return "the tool binary does not match the spec's digest";
    case Kind::WorkdirUnavailable:
      return "the workdir could not be prepared: " + detail;
    case Kind::SpawnFailed:
      return "the tool could not be spawned: " + detail;
    case Kind::ToolTimedOut:
      return "the tool exceeded its runtime and was killed";
    case Kind::ToolFailed:
      return "the tool exited with status " + std::to_string(exit_code);
    case Kind::OutputTooLarge:
      return "the tool's output exceeds the " + std::to_string(NATIVE_OUTPUT_MAX_BYTES) +
             "-byte bound";
    case Kind::OutputMissing:
      return "the declared output file was not produced as a plain file";
  }
  return {};
}

std::vector<std::string> substitute_placeholders(const std::vector<std::string>& argv,
                                                 std::string_view input_path,
                                                 std::string_view output_path) {
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (const auto& item : argv) {
    out.push_back(replace_all(replace_all(item, "{input}", input_path), "{output}", output_path));
  }
  return out;
}

std::expected<NativeBatchOutcome, NativeExecutionError> execute_native_batch(
    const NativeJobSpec& spec, const std::filesystem::path& resolved_tool_path,
    std::span<const std::uint8_t> input, const std::filesystem::path& workdir,
    std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The descriptor that is hashed is the one executed: no window for the file to be swapped.
  // Non-blocking, so that a FIFO at the path cannot stall the open before any deadline runs.
  Fd tool(::open(resolved_tool_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!tool.valid()) return Failure(failure(Kind::ToolUnreadable, errno_text(errno)));
  struct stat tool_info {};
  if (::fstat(tool.get(), &tool_info) != 0) {
    return Failure(failure(Kind::ToolUnreadable, errno_text(errno)));
  }
  if (!S_ISREG(tool_info.st_mode)) {
    return Failure(failure(Kind::ToolUnreadable, std::string(kNotRegularFile)));
  }
  auto digest =
      hash_descriptor(tool.get(), static_cast<std::uint64_t>(tool_info.st_size), until);
  if (!digest) return Failure(digest.error());
  if (*digest != spec.tool.sha256) return Failure(failure(Kind::ToolDigestMismatch));

  Fd work(::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!work.valid()) return Failure(failure(Kind::WorkdirUnavailable, errno_text(errno)));
  if (auto written = write_input(work.get(), input); !written) {
    return Failure(failure(Kind::WorkdirUnavailable, written.error()));
  }
  const auto* file_capture = std::get_if<protocol::NativeOutputFile>(&spec.output_capture);
  const std::string output_relative =
      file_capture ? file_capture->file : std::string(kStdoutOutputFileName);
  if (auto made = make_parents_beneath(work.get(), output_relative); !made) {
    return Failure(failure(Kind::WorkdirUnavailable, made.error()));
  }
  const auto input_path = (workdir / NATIVE_INPUT_FILE_NAME).string();
  const auto output_path = (workdir / output_relative).string();
  auto arguments = substitute_placeholders(spec.argv, input_path, output_path);

  const std::string program = resolved_tool_path.string();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), std::make_move_iterator(arguments.begin()),
              std::make_move_iterator(arguments.end()));
  Fd stdout_read;
  Fd stdout_write;
  if (!file_capture) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      return Failure(failure(Kind::SpawnFailed, errno_text(errno)));
    }
    stdout_read = Fd(ends[0]);
    stdout_write = Fd(ends[1]);
  }
  namespace process_start = kelvo_support::process_start;
  const auto started = process_start::start(
      {.program = program,
       .program_fd = tool.get(),
       .arguments = std::move(argv),
       .environment = std::vector<std::string>{"TMPDIR=" + workdir.string()},
       .output = stdout_write.valid() ? stdout_write.get() : process_start::kNullDevice,
       .directory = workdir.string(),
       .group = process_start::Group::Own,
       .ends_with_starter = true});
  if (!started) return Failure(failure(Kind::SpawnFailed, errno_text(started.error())));
  const pid_t pid = *started;
  stdout_write.reset();

  std::packaged_task<StdoutCapture(Fd)> drain_task(drain_stdout);
  std::future<StdoutCapture> captured;
  std::thread reader;
  if (stdout_read.valid()) {
    captured = drain_task.get_future();
    try {
      reader = std::thread(std::move(drain_task), std::move(stdout_read));
    } catch (const std::system_error& error) {
      contain(pid);
      reap(pid);
      return Failure(failure(Kind::SpawnFailed, error.code().message()));
    }
  }
  // A reader that is still blocked (an escaped descendant holds the pipe) is left behind; it
  // ends when the pipe closes.
  const auto abandon_reader = [&reader] {
    if (reader.joinable()) reader.detach();
  };

  int status = 0;
  while (true) {
    // Looked at without reaping: until the tool is reaped its id, which is also its group's,
    // cannot be handed to another process, so the kills below cannot hit a stranger.
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid) break;
    if (waited != 0 && errno != EINTR) {
      const int code = errno;
      contain(pid);
      reap(pid);
      abandon_reader();
      return Failure(failure(Kind::SpawnFailed, errno_text(code)));
    }
    if (std::chrono::steady_clock::now() >= until) {
      contain(pid);
      reap(pid);
      abandon_reader();
      return Failure(failure(Kind::ToolTimedOut));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Nothing the tool started may outlive it, nor hold the output pipe open.
  contain(pid);
  status = reap(pid);

  if (reader.joinable()) {
    if (captured.wait_until(until) != std::future_status::ready) {
      abandon_reader();
      return Failure(failure(Kind::ToolTimedOut));
    }
    reader.join();
    StdoutCapture capture;
    try {
      capture = captured.get();
    } catch (...) {
      capture = {};  // an abnormal reader counts as an empty output
    }
    if (capture.overflowed) return Failure(failure(Kind::OutputTooLarge));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Failure(
          NativeExecutionError{Kind::ToolFailed, {}, WIFEXITED(status) ? WEXITSTATUS(status) : -1});
    }
    return NativeBatchOutcome{std::move(capture.bytes), 0};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failure(
        NativeExecutionError{Kind::ToolFailed, {}, WIFEXITED(status) ? WEXITSTATUS(status) : -1});
  }
  auto output = read_output_file(work.get(), output_relative);
  if (!output) return Failure(output.error());
  return NativeBatchOutcome{std::move(*output), 0};
}

}  // namespace kelvo_agent_core::native_batch_runner
