#pragma once

// The runner child: a fresh process of the agent's own executable that serves one WebAssembly,
// native-batch or hash-manifest request on its standard streams, and the parent that supervises
// it and trusts nothing it says.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "agent_core/protocol/inner_results.hpp"
#include "support/environment.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::child_runner {

inline constexpr std::string_view kChildCommand = "execute-assigned-workload-child";
inline constexpr std::string_view kRequestVersion = "kelvo.runner-child-request/2";
inline constexpr std::string_view kResultVersion = "kelvo.runner-child-result/2";
inline constexpr std::size_t kHeaderMaxBytes = 4096;
inline constexpr std::uint64_t kMaxPacingSeconds = 240;

// The header line of a request.
struct RunnerChildRequest {
  std::string schema_version;
  std::string runner_kind;
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  std::uint64_t max_runtime_seconds = 0;
  std::uint64_t paced_execution_seconds = 0;
  std::optional<std::string> module_digest;
  std::optional<std::uint64_t> module_size_bytes;
  std::optional<std::uint64_t> fuel_budget;
  std::optional<std::uint64_t> memory_limit_bytes;
  std::optional<std::string> tool_path;

  friend bool operator==(const RunnerChildRequest&, const RunnerChildRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = RunnerChildRequest;
    constexpr auto omit = WhenNone::Omit;
    return record<R>(
        "RunnerChildRequest", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("runnerKind", &R::runner_kind), required("inputDigest", &R::input_digest),
        required("inputSizeBytes", &R::input_size_bytes),
        required("maxRuntimeSeconds", &R::max_runtime_seconds),
        required("pacedExecutionSeconds", &R::paced_execution_seconds),
        optional("moduleDigest", &R::module_digest, omit),
        optional("moduleSizeBytes", &R::module_size_bytes, omit),
        optional("fuelBudget", &R::fuel_budget, omit),
        optional("memoryLimitBytes", &R::memory_limit_bytes, omit),
        optional("toolPath", &R::tool_path, omit));
  }
};

// ---- child side ---------------------------------------------------------------------------

// The command's entry: the guard, then one request on the process's standard streams.
std::expected<void, std::string> runner_child_main(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

// Serves one request read from `input_fd`, answering on `output_fd`.
std::expected<void, std::string> runner_child_io(int input_fd, int output_fd);

std::expected<void, std::error_code> apply_child_limits(std::uint64_t max_runtime_seconds,
                                                        bool native);

// The least whole seconds a child waits before answering; read by the parent when it builds a
// request.
std::expected<std::uint64_t, std::string> paced_execution_seconds_from_environment(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

// ---- parent side --------------------------------------------------------------------------

struct Sha256ManifestRun {};
struct WasmBatchRun {
  std::vector<std::uint8_t> module;
  std::string module_digest;
  std::uint64_t fuel_budget = 0;
  std::uint64_t memory_limit_bytes = 0;
};
struct NativeBatchRun {
  std::vector<std::uint8_t> spec;
  std::string spec_digest;
  std::filesystem::path tool_path;
};

struct ChildExecutionRequest {
  std::variant<Sha256ManifestRun, WasmBatchRun, NativeBatchRun> runner;
  std::filesystem::path program = "/proc/self/exe";
  std::vector<std::uint8_t> input;
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  std::uint64_t max_runtime_seconds = 0;
  std::uint64_t paced_execution_seconds = 0;
};

namespace outcome {
struct Sha256Manifest {
  kelvo_agent_core::protocol::Sha256ManifestResult result;
};
struct WasmBatch {
  std::uint64_t fuel_consumed = 0;
  kelvo_agent_core::protocol::WasmBatchResult result;
  std::vector<std::uint8_t> output;
};
struct NativeBatch {
  kelvo_agent_core::protocol::NativeBatchResult result;
  std::vector<std::uint8_t> output;
};
struct Cancelled {};
struct TimedOut {};
struct Failed {
  std::string message;
};
}  // namespace outcome

using ChildExecutionOutcome =
    std::variant<outcome::Sha256Manifest, outcome::WasmBatch, outcome::NativeBatch,
                 outcome::Cancelled, outcome::TimedOut, outcome::Failed>;

// The header line the parent writes, line feed included.
std::string request_header_line(const ChildExecutionRequest& request);

// The parent's checks of a child's whole standard output against the request.
ChildExecutionOutcome evaluate_child_answer(const ChildExecutionRequest& request,
                                            std::string_view output);

// Blocks until the child has ended and been reaped; a supervision error is a message.
std::expected<ChildExecutionOutcome, std::string> run_child_execution(
    const ChildExecutionRequest& request, const std::atomic<bool>& cancel);

}  // namespace kelvo_agent::child_runner
