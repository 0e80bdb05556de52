#include "agent/child_runner/child_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include "agent_core/runners/native_batch_runner.hpp"
#include "agent_core/runners/process_tree.hpp"
#include "agent_core/runners/sha256_manifest_runner.hpp"
#include "agent_core/runners/wasm_batch_runner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/file_access.hpp"
#include "support/process_start.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/io_thread.hpp"

namespace kelvo_agent::child_runner {
namespace {

namespace json = kelvo_support::json;
namespace protocol = kelvo_agent_core::protocol;
using Error = std::unexpected<std::string>;

constexpr std::uint64_t kMaxInputBytes = 16'777'216;
constexpr std::uint64_t kMaxModuleBytes = 16'777'216;
constexpr std::uint64_t kMaxSpecBytes = 65'536;
constexpr std::uint64_t kOutputMaxBytes = 675'000;
constexpr std::size_t kResultLineMaxBytes = 65'536;
constexpr std::size_t kManifestOutputBound = 65'536;
constexpr std::size_t kBatchOutputBound = kResultLineMaxBytes + kOutputMaxBytes;
constexpr rlim_t kNativeFileSizeLimit = 33'554'432;
constexpr auto kPacingPoll = std::chrono::milliseconds(250);
constexpr auto kChildPoll = std::chrono::milliseconds(100);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
constexpr auto kDrainWait = std::chrono::seconds(2);
constexpr auto kContainLimit = std::chrono::seconds(1);

std::string errno_text(int code) { return std::system_category().message(code); }

std::string digest_text(std::span<const std::uint8_t> bytes) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(bytes));
}

using UniqueFd = kelvo_support::UniqueFd;

// One buffer over the request stream, so bytes read ahead of the header's line feed stay
// available for the payload and the input.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  // Up to and including the first line feed, reading at most `limit` bytes.
  std::expected<std::string, std::string> read_line(std::size_t limit) {
    std::string line;
    while (line.size() < limit) {
      if (start_ == buffer_.size() && !fill()) {
        if (error_ != 0) return Error(errno_text(error_));
        break;
      }
      const char c = buffer_[start_++];
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

  // `what` names the part being read, so a short stream says which part came up short.
  std::expected<std::vector<std::uint8_t>, std::string> read_exact(std::uint64_t count,
                                                                   std::string_view what) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(count));
    while (out.size() < count) {
      if (start_ == buffer_.size() && !fill()) {
        if (error_ != 0) {
          return Error("runner child " + std::string(what) + " could not be read: " +
                       errno_text(error_));
        }
        return Error("runner child " + std::string(what) + " ended after " +
                     std::to_string(out.size()) + " of " + std::to_string(count) + " bytes");
      }
      const auto take = std::min<std::size_t>(buffer_.size() - start_,
                                              static_cast<std::size_t>(count) - out.size());
      out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + take));
      start_ += take;
    }
    return out;
  }

  // The parent closes the stream after the input; anything more means the declared sizes do
  // not describe what was sent.
  std::expected<void, std::string> expect_end() {
    if (start_ == buffer_.size() && !fill()) {
      if (error_ != 0) return Error(errno_text(error_));
      return {};
    }
    return Error("runner child request carried bytes after its input");
  }

 private:
  bool fill() {
    buffer_.resize(65'536);
    start_ = 0;
    while (true) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got < 0 ? errno : 0;
        buffer_.clear();
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(got));
      return true;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  int error_ = 0;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void pace(std::chrono::steady_clock::time_point start, std::uint64_t seconds) {
  while (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()) < seconds) {
    std::this_thread::sleep_for(kPacingPoll);
  }
}

std::string result_line(std::string_view kind, const std::string& sorted_result,
                        std::optional<std::uint64_t> fuel_consumed) {
  std::string line = "{";
  if (fuel_consumed) line += "\"fuelConsumed\":" + std::to_string(*fuel_consumed) + ",";
  line += "\"kind\":\"" + std::string(kind) + "\",\"result\":" + sorted_result +
          ",\"schemaVersion\":\"" + std::string(kResultVersion) + "\"}\n";
  return line;
}

std::expected<void, std::string> answer(int fd, const std::string& line,
                                        std::span<const std::uint8_t> trailer) {
  if (auto put = write_all(fd, line); !put) return put;
  return write_all(fd, as_text(trailer));
}

std::uint64_t runner_deadline_seconds(std::uint64_t max_runtime_seconds) {
  return std::max<std::uint64_t>(1, max_runtime_seconds == 0 ? 0 : max_runtime_seconds - 1);
}

std::expected<void, std::string> serve_wasm(const RunnerChildRequest& request,
                                            RequestReader& reader, int output_fd,
                                            std::chrono::steady_clock::time_point start) {
  if (!request.module_digest || !request.module_size_bytes || !request.fuel_budget ||
      !request.memory_limit_bytes) {
    return Error("runner child wasm request is missing its module binding");
  }
  if (request.tool_path) return Error("runner child wasm request must not carry a tool path");
  if (*request.module_size_bytes == 0 || *request.module_size_bytes > kMaxModuleBytes) {
    return Error("runner child wasm module size is out of bounds");
  }
  auto module = reader.read_exact(*request.module_size_bytes, "wasm module");
  if (!module) return Error(module.error());
  // Checked before the input is read, so that a module shorter than declared is named as such
  // rather than surfacing as a wrong input.
  if (digest_text(*module) != *request.module_digest) {
    return Error("runner child wasm module does not match its declared digest");
  }
  auto input = reader.read_exact(request.input_size_bytes, "input");
  if (!input) return Error(input.error());
  if (auto end = reader.expect_end(); !end) return Error(end.error());
  if (digest_text(*input) != request.input_digest) {
    return Error("runner child wasm input does not match its declared digest");
  }
  namespace wasm = kelvo_agent_core::wasm_batch_runner;
  wasm::WasmBatchLimits limits;
  limits.memory_limit_bytes = *request.memory_limit_bytes;
  limits.fuel_budget = *request.fuel_budget;
  limits.output_max_bytes = kOutputMaxBytes;
  limits.deadline = {runner_deadline_seconds(request.max_runtime_seconds), 0};
  auto run = wasm::execute_wasm_batch(*module, *request.module_digest, *request.module_size_bytes,
                                      *input, limits);
  if (!run) return Error(std::string(wasm::message(run.error())));
  protocol::WasmBatchResult result;
  result.input_digest = request.input_digest;
  result.input_size_bytes = request.input_size_bytes;
  result.output_digest = digest_text(run->output);
  result.output_size_bytes = run->output.size();
  pace(start, request.paced_execution_seconds);
  return answer(output_fd,
                result_line("wasm-batch", json::write_sorted_record(result), run->fuel_consumed),
                run->output);
}

// The work directory's name only has to be fresh for this child.
std::filesystem::path fresh_workdir_name() {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::filesystem::temp_directory_path() /
         ("kelvo-native-" + std::to_string(::getpid()) + "-" + std::to_string(stamp));
}

std::expected<void, std::string> serve_native(const RunnerChildRequest& request,
                                              RequestReader& reader, int output_fd,
                                              std::chrono::steady_clock::time_point start) {
  if (!request.tool_path || !request.module_digest || !request.module_size_bytes) {
    return Error("runner child native request is missing its spec or tool");
  }
  if (request.fuel_budget || request.memory_limit_bytes) {
    return Error("runner child native request must not carry wasm limits");
  }
  // A NUL would silently cut the path short when it reaches the system.
  if (request.tool_path->find('\0') != std::string::npos) {
    return Error("runner child native tool path carries a NUL");
  }
  if (*request.module_size_bytes == 0 || *request.module_size_bytes > kMaxSpecBytes) {
    return Error("runner child native spec size is out of bounds");
  }
  auto spec_bytes = reader.read_exact(*request.module_size_bytes, "native job spec");
  if (!spec_bytes) return Error(spec_bytes.error());
  if (digest_text(*spec_bytes) != *request.module_digest) {
    return Error("runner child native spec does not match its declared digest");
  }
  namespace native = kelvo_agent_core::native_batch_runner;
  auto spec = native::parse_native_job_spec(as_text(*spec_bytes));
  if (!spec) return Error(std::string(protocol::message(spec.error())));
  auto input = reader.read_exact(request.input_size_bytes, "input");
  if (!input) return Error(input.error());
  if (auto end = reader.expect_end(); !end) return Error(end.error());
  if (digest_text(*input) != request.input_digest) {
    return Error("runner child native input does not match its declared digest");
  }
  std::filesystem::path workdir;
  try {
    workdir = fresh_workdir_name();
  } catch (const std::filesystem::filesystem_error& failure) {
    return Error(failure.code().message());
  }
  namespace file_access = kelvo_support::file_access;
  const auto failure_text = [](const file_access::FileFailure& failure) {
    return errno_text(failure.sys_errno != 0 ? failure.sys_errno : EIO);
  };
  if (const auto made =
          file_access::make_directory(workdir, {.mode = 0700, .parents = false, .fresh = true});
      !made) {
    return Error(failure_text(made.error()));
  }
  // Whole seconds, capped so that a huge grant cannot overflow the clock arithmetic.
  const auto deadline_seconds =
      std::min<std::uint64_t>(runner_deadline_seconds(request.max_runtime_seconds), 1ULL << 32);
  auto run = native::execute_native_batch(
      *spec, std::filesystem::path(*request.tool_path), *input, workdir,
      std::chrono::seconds(static_cast<std::int64_t>(deadline_seconds)));
  // Whatever the tool left behind, in any session or group, ends and is reaped before the
  // answer, as this process is the subreaper of everything below it.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) {
    kelvo_agent_core::process_tree::end_own_descendants(kContainLimit);
  }
  const auto removal = file_access::remove_tree(workdir);
  if (!run) return Error(run.error().message());
  if (!removal) return Error(failure_text(removal.error()));
  protocol::NativeBatchResult result;
  result.input_digest = request.input_digest;
  result.input_size_bytes = request.input_size_bytes;
  result.output_digest = digest_text(run->output);
  result.output_size_bytes = run->output.size();
  result.exit_code = run->exit_code;
  pace(start, request.paced_execution_seconds);
  return answer(output_fd,
                result_line("native-batch", json::write_sorted_record(result), std::nullopt),
                run->output);
}

std::expected<void, std::string> serve_manifest(const RunnerChildRequest& request,
                                                RequestReader& reader, int output_fd,
                                                std::chrono::steady_clock::time_point start) {
  if (request.module_digest || request.module_size_bytes || request.fuel_budget ||
      request.memory_limit_bytes) {
    return Error("runner child sha256 request must not carry a module binding");
  }
  if (request.tool_path) return Error("runner child sha256 request must not carry a tool path");
  auto input = reader.read_exact(request.input_size_bytes, "input");
  if (!input) return Error(input.error());
  if (auto end = reader.expect_end(); !end) return Error(end.error());
  auto result = kelvo_agent_core::sha256_manifest_runner::execute_sha256_manifest(
      *input, request.input_digest, request.input_size_bytes);
  if (!result) return Error(std::string(kelvo_agent_core::runner::message(result.error())));
  pace(start, request.paced_execution_seconds);
  return answer(output_fd,
                result_line("sha256-manifest", json::write_sorted_record(*result), std::nullopt),
                {});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::expected<void, std::error_code> set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  if (::setrlimit(resource, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

// ---- parent side ----------------------------------------------------------------------------

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += " (SIG" + std::string(name) + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown status " + std::to_string(status);
}

std::string lossy_text(const std::string& bytes) {
  if (kelvo_support::text::valid_utf8(bytes)) return bytes;
  std::string out;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

struct ReadBack {
  std::string bytes;
  int error = 0;
};

// The child leads a session of its own; a native tool runs in a group of its own inside it, so
// the group kill alone would miss the tool when the child dies before it could end the tool.
void kill_session(pid_t session) { kelvo_agent_core::process_tree::kill_session(session); }

// The child is stopped first so that it starts nothing more while everything below it is
// killed; only then the child itself. It is reaped last, so none of the ids used here can have
// been given to another process meanwhile.
void kill_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGSTOP);
  kelvo_agent_core::process_tree::kill_descendants(pid, kContainLimit);
  ::kill(-pid, SIGKILL);
  kill_session(pid);
  ::kill(pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// For a child that has ended but is not reaped yet: its zombie still holds the id of its group
// and session.
void kill_leftovers(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  kill_session(pid);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

template <class T>
bool finished_within(std::future<T>& done) {
  const auto until = std::chrono::steady_clock::now() + kDrainWait;
  while (std::chrono::steady_clock::now() < until) {
    if (done.wait_for(kDrainPoll) == std::future_status::ready) return true;
  }
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A pipe thread that is still stuck is left to end when its pipe closes.
template <class T>
void settle(std::thread& thread, bool finished) {
  if (finished) {
    thread.join();
  } else {
    thread.detach();
  }
}

std::optional<std::uint64_t> unsigned_integer(const json::Value& value) {
  if (value.kind() != json::Kind::Number) return std::nullopt;
  const auto lexeme = value.number_lexeme();
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  if (error != std::errc() || end != lexeme.data() + lexeme.size()) return std::nullopt;
  return out;
}

std::optional<json::Value> member(const json::Value& object, std::string_view key) {
  if (object.kind() != json::Kind::Object) return std::nullopt;
  for (const auto& entry : object.members()) {
    if (entry.key == key) return entry.value();
  }
  return std::nullopt;
}

bool repeats_a_key(const json::Value& object) {
  if (object.kind() != json::Kind::Object) return false;
  std::vector<std::string_view> keys;
  for (const auto& entry : object.members()) keys.push_back(entry.key);
  std::ranges::sort(keys);
  return std::ranges::adjacent_find(keys) != keys.end();
}

bool is_text(const std::optional<json::Value>& value, std::string_view expected) {
  return value && value->kind() == json::Kind::String && value->string() == expected;
}

template <class Record>
bool batch_matches(const Record& record, std::string_view kind,
                   const ChildExecutionRequest& request, std::string_view trailer) {
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
  return record.kind == kind && record.input_digest == request.input_digest &&
         record.input_size_bytes == request.input_size_bytes &&
         trailer.size() == record.output_size_bytes &&
         record.output_size_bytes <= kOutputMaxBytes && record.output_digest == digest_text(bytes);
}

}  // namespace

std::expected<void, std::string> runner_child_main(
    const kelvo_support::environment::EnvLookup& env) {
  const auto guard = env("KELVO_RUNNER_CHILD");
  if (!guard || *guard != "1") {
    return Error("the workload runner child is an internal execution surface");
  }
  // A parent that stops reading must make a write fail, not end the child silently.
  ::signal(SIGPIPE, SIG_IGN);
  // Orphans of a tool come back here rather than to init, so none can escape the job.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return runner_child_io(STDIN_FILENO, STDOUT_FILENO);
}

std::expected<void, std::string> runner_child_io(int input_fd, int output_fd) {
  const auto start = std::chrono::steady_clock::now();
  RequestReader reader(input_fd);
  auto line = reader.read_line(kHeaderMaxBytes);
  if (!line) return Error(line.error());
  if (!kelvo_support::text::valid_utf8(*line)) return Error("stream did not contain valid UTF-8");
  if (line->empty() || line->back() != '\n') {
    return Error("runner child request header is unterminated or oversized");
  }
  auto request = json::read<RunnerChildRequest>(kelvo_support::text::trim_ascii_space(*line));
  if (!request) return Error(request.error().to_string());
  if (request->schema_version != kRequestVersion) {
    return Error("runner child request version is unsupported");
  }
  if (request->input_size_bytes > kMaxInputBytes) {
    return Error("runner child input exceeds the development artifact bound");
  }
  if (request->paced_execution_seconds > kMaxPacingSeconds) {
    return Error("runner child pacing exceeds its bound");
  }
  const bool native = request->runner_kind == "native-batch";
  if (auto limited = apply_child_limits(request->max_runtime_seconds, native); !limited) {
    return Error(limited.error().message());
  }
  if (request->runner_kind == "wasm-batch") return serve_wasm(*request, reader, output_fd, start);
  if (native) return serve_native(*request, reader, output_fd, start);
  if (request->runner_kind == "sha256-manifest") {
    return serve_manifest(*request, reader, output_fd, start);
  }
  return Error("runner child request kind is unsupported");
}

std::expected<void, std::error_code> apply_child_limits(std::uint64_t max_runtime_seconds,
                                                        bool native) {
  // The largest value reads as unlimited, so the sums saturate rather than wrap.
  if (auto cpu = set_limit(RLIMIT_CPU, saturating_add(max_runtime_seconds, 1),
                           saturating_add(max_runtime_seconds, 2));
      !cpu) {
    return cpu;
  }
  if (auto core = set_limit(RLIMIT_CORE, 0, 0); !core) return core;
  const rlim_t file_size = native ? kNativeFileSizeLimit : 0;
  if (auto size = set_limit(RLIMIT_FSIZE, file_size, file_size); !size) return size;
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return {};
  ::setpriority(PRIO_PROCESS, 0, std::clamp(current + 10, -20, 19));
  return {};
}

std::expected<std::uint64_t, std::string> paced_execution_seconds_from_environment(
    const kelvo_support::environment::EnvLookup& env) {
  const auto value = env("KELVO_RUNNER_MIN_EXECUTION_SECONDS");
  if (!value || !kelvo_support::text::valid_utf8(*value)) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("KELVO_RUNNER_MIN_EXECUTION_SECONDS must be an integer");
  }
  if (seconds > kMaxPacingSeconds) {
    return Error("KELVO_RUNNER_MIN_EXECUTION_SECONDS must be at most " +
                 std::to_string(kMaxPacingSeconds));
  }
  return seconds;
}

std::string request_header_line(const ChildExecutionRequest& request) {
  RunnerChildRequest header;
  header.schema_version = kRequestVersion;
  header.input_digest = request.input_digest;
  header.input_size_bytes = request.input_size_bytes;
  header.max_runtime_seconds = request.max_runtime_seconds;
  header.paced_execution_seconds = request.paced_execution_seconds;
  if (const auto* wasm = std::get_if<WasmBatchRun>(&request.runner)) {
    header.runner_kind = "wasm-batch";
    header.module_digest = wasm->module_digest;
    header.module_size_bytes = wasm->module.size();
    header.fuel_budget = wasm->fuel_budget;
    header.memory_limit_bytes = wasm->memory_limit_bytes;
  } else if (const auto* native = std::get_if<NativeBatchRun>(&request.runner)) {
    header.runner_kind = "native-batch";
    header.module_digest = native->spec_digest;
    header.module_size_bytes = native->spec.size();
    header.tool_path = lossy_text(native->tool_path.string());
  } else {
    header.runner_kind = "sha256-manifest";
  }
  return json::write_sorted_record(header) + "\n";
}

ChildExecutionOutcome evaluate_child_answer(const ChildExecutionRequest& request,
                                            std::string_view output) {
  using outcome::Failed;
  const auto feed = output.find('\n');
  if (feed == std::string_view::npos) return Failed{"runner child output carried no result line"};
  if (feed > kResultLineMaxBytes) return Failed{"runner child result line exceeded its bound"};
  if (!kelvo_support::text::valid_utf8(output.substr(0, feed + 1))) {
    return Failed{"runner child result line was not UTF-8"};
  }
  auto document =
      json::Document::parse(kelvo_support::text::trim_ascii_space(output.substr(0, feed)));
  if (!document) return Failed{"runner child output was not one result document"};
  const json::Value root = document->root();
  // A repeated key would let the child say two things at once; refuse rather than pick one.
  if (repeats_a_key(root)) return Failed{"runner child result repeated a key"};
  if (!is_text(member(root, "schemaVersion"), kResultVersion)) {
    return Failed{"runner child result version is unsupported"};
  }
  const auto trailer = output.substr(feed + 1);
  const auto kind = member(root, "kind");
  const auto result = member(root, "result");
  if (const auto* wasm = std::get_if<WasmBatchRun>(&request.runner)) {
    if (!is_text(kind, "wasm-batch")) {
      return Failed{"runner child result kind did not match the wasm request"};
    }
    const auto fuel_value = member(root, "fuelConsumed");
    const auto fuel = fuel_value ? unsigned_integer(*fuel_value) : std::nullopt;
    if (!fuel) return Failed{"runner child wasm result carried no fuel accounting"};
    if (*fuel > wasm->fuel_budget) {
      return Failed{"runner child wasm result consumed more fuel than its budget"};
    }
    auto record = result ? json::read<protocol::WasmBatchResult>(*result)
                         : std::unexpected(json::ReadError{});
    if (!record) return Failed{"runner child wasm result document was malformed"};
    if (!batch_matches(*record, protocol::kWasmBatchKind, request, trailer)) {
      return Failed{"runner child wasm result did not match the recomputed output"};
    }
    return outcome::WasmBatch{*fuel, std::move(*record),
                              std::vector<std::uint8_t>(trailer.begin(), trailer.end())};
  }
  if (std::holds_alternative<NativeBatchRun>(request.runner)) {
    if (!is_text(kind, "native-batch")) {
      return Failed{"runner child result kind did not match the native request"};
    }
    auto record = result ? json::read<protocol::NativeBatchResult>(*result)
                         : std::unexpected(json::ReadError{});
    if (!record) return Failed{"runner child native result document was malformed"};
    if (!batch_matches(*record, protocol::kNativeBatchKind, request, trailer)) {
      return Failed{"runner child native result did not match the recomputed output"};
    }
    return outcome::NativeBatch{std::move(*record),
                                std::vector<std::uint8_t>(trailer.begin(), trailer.end())};
  }
  if (!trailer.empty()) return Failed{"runner child emitted an unexpected output trailer"};
  if (!is_text(kind, "sha256-manifest")) {
    return Failed{"runner child result kind did not match the request"};
  }
  auto record = result ? json::read<protocol::Sha256ManifestResult>(*result)
                       : std::unexpected(json::ReadError{});
  if (!record) return Failed{"runner child output was not one result document"};
  if (record->kind != protocol::kSha256ManifestKind ||
      record->input_digest != request.input_digest ||
      record->input_size_bytes != request.input_size_bytes) {
    return Failed{"runner child result did not match the grant's authoritative input"};
  }
  return outcome::Sha256Manifest{std::move(*record)};
}

std::expected<ChildExecutionOutcome, std::string> run_child_execution(
    const ChildExecutionRequest& request, const std::atomic<bool>& cancel) {
  kelvo_support::io_thread::blocking("runner child supervision");
  // A child that ends early must make the writer's write fail, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> stdin_ends{};
  std::array<int, 2> stdout_ends{};
  if (::pipe2(stdin_ends.data(), O_CLOEXEC) != 0) return Error(errno_text(errno));
  UniqueFd stdin_read(stdin_ends[0]);
  UniqueFd stdin_write(stdin_ends[1]);
  if (::pipe2(stdout_ends.data(), O_CLOEXEC) != 0) return Error(errno_text(errno));
  UniqueFd stdout_read(stdout_ends[0]);
  UniqueFd stdout_write(stdout_ends[1]);

  namespace process_start = kelvo_support::process_start;
  const std::string program = request.program.string();
  // The child dies with this process, a kill -9 included, so a restart never finds it still at
  // work on its assignment. The signal comes when this thread ends, and this thread stays until
  // the child is reaped.
  const auto spawned = process_start::start(
      {.program = program,
       .arguments = {program, std::string(kChildCommand)},
       .environment = std::vector<std::string>{"KELVO_RUNNER_CHILD=1"},
       .input = stdin_read.get(),
       .output = stdout_write.get(),
       .group = process_start::Group::OwnSession,
       .ends_with_starter = true});
  if (!spawned) return Error(errno_text(spawned.error()));
  const pid_t pid = *spawned;
  stdin_read.reset();
  stdout_write.reset();

  std::string buffer = request_header_line(request);
  if (const auto* wasm = std::get_if<WasmBatchRun>(&request.runner)) {
    buffer += as_text(wasm->module);
  } else if (const auto* native = std::get_if<NativeBatchRun>(&request.runner)) {
    buffer += as_text(native->spec);
  }
  buffer += as_text(request.input);

  std::packaged_task<void()> write_task(
      [pipe = std::move(stdin_write), bytes = std::move(buffer)]() mutable {
        [[maybe_unused]] auto ignored = write_all(pipe.get(), bytes);
        pipe.reset();
      });
  auto written = write_task.get_future();
  std::thread writer(std::move(write_task));

  const std::size_t bound = std::holds_alternative<Sha256ManifestRun>(request.runner)
                                ? kManifestOutputBound
                                : kBatchOutputBound;
  std::packaged_task<ReadBack()> read_task([pipe = std::move(stdout_read), bound]() mutable {
    ReadBack back;
    std::array<char, 65'536> chunk{};
    while (back.bytes.size() <= bound) {
      const auto want = std::min(chunk.size(), bound + 1 - back.bytes.size());
      const ssize_t got = ::read(pipe.get(), chunk.data(), want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        back.error = errno;
        break;
      }
      if (got == 0) break;
      back.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    pipe.reset();
    return back;
  });
  auto read_back = read_task.get_future();
  std::thread reader(std::move(read_task));

  const auto started = std::chrono::steady_clock::now();
  enum class End { Exited, WaitFailed, Cancelled, TimedOut };
  End end = End::Exited;
  int status = 0;
  int wait_error = 0;
  while (true) {
    siginfo_t info{};
    const int done =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == pid) break;
    if (done != 0 && errno != EINTR) {
      wait_error = errno;
      kill_child(pid);
      end = End::WaitFailed;
      break;
    }
    if (cancel.load()) {
      kill_child(pid);
      end = End::Cancelled;
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    if (static_cast<std::uint64_t>(elapsed.count()) >= request.max_runtime_seconds) {
      kill_child(pid);
      end = End::TimedOut;
      break;
    }
    std::this_thread::sleep_for(kChildPoll);
  }
  // Whatever the child left running in its session ends with it; the child stays unreaped
  // until the drain is over, so its ids stay its own.
  if (end == End::Exited) kill_leftovers(pid);

  settle<void>(writer, finished_within(written));
  const bool reader_finished = finished_within(read_back);
  if (end == End::Cancelled || end == End::TimedOut) {
    settle<ReadBack>(reader, reader_finished);
    if (end == End::Cancelled) return outcome::Cancelled{};
    return outcome::TimedOut{};
  }
  if (!reader_finished) {
    // A descendant still holds the output pipe open. A child whose wait failed was already
    // reaped by the kill, so its ids are no longer its own to kill by.
    if (end == End::Exited) {
      kill_leftovers(pid);
      reap(pid);
    }
    reader.detach();
    return outcome::Failed{"the child exited but its output pipe stayed open"};
  }
  if (end == End::Exited) status = reap(pid);
  reader.join();
  ReadBack back;
  try {
    back = read_back.get();
  } catch (...) {
    return Error("runner child reader thread ended abnormally");
  }
  if (end == End::WaitFailed) return outcome::Failed{"wait failed: " + errno_text(wait_error)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return outcome::Failed{"runner child exited with " + status_text(status)};
  }
  if (back.error != 0) return outcome::Failed{"runner child output was unreadable"};
  if (back.bytes.size() > bound) return outcome::Failed{"runner child output exceeded its bound"};
  return evaluate_child_answer(request, back.bytes);
}

}  // namespace kelvo_agent::child_runner
