#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kelvo_agent_core::wasm_batch_runner {

inline constexpr std::uint64_t WASM_MODULE_MAX_BYTES = 16'777'216;
inline constexpr std::uint64_t WASM_MAX_STACK_BYTES = 524'288;
inline constexpr std::uint64_t WASM_OUTPUT_MAX_BYTES = 675'000;
inline constexpr std::chrono::milliseconds kEpochTick{50};

// A wall-clock budget in seconds and nanoseconds.
struct WasmBatchDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct WasmBatchLimits {
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t fuel_budget = 0;
  WasmBatchDuration deadline;
  std::uint64_t output_max_bytes = WASM_OUTPUT_MAX_BYTES;
};

struct WasmBatchExecution {
  std::vector<std::uint8_t> output;
  std::uint64_t fuel_consumed = 0;
};

enum class WasmBatchError {
  ModuleDigestMismatch,
  ModuleSizeMismatch,
  InvalidModule,
  FuelExhausted,
  DeadlineExceeded,
  ModuleFault,
  OutputTooLarge,
  HostFailure,
};

// The fixed sentence shown to people.
std::string_view message(WasmBatchError error);

// The variant's name, for debugging output.
std::string_view debug_name(WasmBatchError error);

// The deadline in epoch ticks: whole milliseconds over the tick, at least 1. A deadline too long
// to count in ticks saturates rather than wrapping to a short one.
std::uint64_t epoch_deadline_ticks(WasmBatchDuration deadline);

// Runs one untrusted module ("kelvo.wasm-batch/1" guest ABI) on one input under the limits.
// Blocks for the whole run; starts and joins one ticker thread.
std::expected<WasmBatchExecution, WasmBatchError> execute_wasm_batch(
    std::span<const std::uint8_t> module_bytes, std::string_view expected_digest,
    std::uint64_t expected_size, std::span<const std::uint8_t> input,
    const WasmBatchLimits& limits);

}  // namespace kelvo_agent_core::wasm_batch_runner
