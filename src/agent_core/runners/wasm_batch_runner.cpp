#include "agent_core/runners/wasm_batch_runner.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "wasm/decoder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace kelvo_agent_core::wasm_batch_runner {
namespace {

namespace wasm = kelvo_wasm;

struct Entry {
  std::string_view name;
  std::string_view message;
};

// Indexed by the enumerator's value, in declaration order.
constexpr std::array<Entry, 8> kEntries{{
    {"ModuleDigestMismatch", "the module bytes do not match the granted digest"},
    {"ModuleSizeMismatch", "the module bytes do not match the granted size"},
    {"InvalidModule", "the module is invalid or requires imports"},
    {"FuelExhausted", "the module exhausted its fuel budget"},
    {"DeadlineExceeded", "the module exceeded its execution deadline"},
    {"ModuleFault", "the module faulted during execution"},
    {"OutputTooLarge", "the module output exceeds the transport bound"},
    {"HostFailure", "the wasm host failed"},
}};

const Entry& entry(WasmBatchError error) { return kEntries.at(static_cast<std::size_t>(error)); }

WasmBatchError classify(wasm::Trap trap) {
  switch (trap) {
    case wasm::Trap::OutOfFuel:
      return WasmBatchError::FuelExhausted;
    case wasm::Trap::EpochInterrupt:
      return WasmBatchError::DeadlineExceeded;
    default:
      return WasmBatchError::ModuleFault;
  }
}

WasmBatchError classify(const wasm::InstantiationFailure& failure) {
  // Refusals without a trap (the store's limits) are faults of the module too.
  return failure.error == wasm::InstantiationError::Trapped ? classify(failure.trap)
                                                            : WasmBatchError::ModuleFault;
}

// Increments the engine's epoch every tick for as long as someone else keeps the engine.
void tick(std::weak_ptr<wasm::Engine> weak) {
  while (true) {
    const std::shared_ptr<wasm::Engine> engine = weak.lock();
    if (!engine) return;
    std::this_thread::sleep_for(kEpochTick);
    engine->increment_epoch();
  }
}

// Runs the guest: instantiation, the two calls and the copies in and out of its memory.
std::expected<WasmBatchExecution, WasmBatchError> run_guest(
    wasm::Store& store, const std::shared_ptr<const wasm::CompiledModule>& compiled,
    std::span<const std::uint8_t> input, const WasmBatchLimits& limits) {
  using enum wasm::ValType;
  const auto instance = store.instantiate(compiled, {});
  if (!instance) return std::unexpected(classify(instance.error()));
  wasm::MemoryInst* memory = (*instance)->memory("memory");
  constexpr std::array<wasm::ValType, 1> kAllocParams{I32};
  constexpr std::array<wasm::ValType, 2> kRunParams{I32, I32};
  constexpr std::array<wasm::ValType, 1> kI32{I32};
  constexpr std::array<wasm::ValType, 1> kI64{I64};
  wasm::FuncInst* alloc = (*instance)->function("kelvo_alloc", kAllocParams, kI32);
  wasm::FuncInst* run = (*instance)->function("kelvo_run", kRunParams, kI64);
  if (memory == nullptr || alloc == nullptr || run == nullptr) {
    return std::unexpected(WasmBatchError::InvalidModule);
  }

  const std::uint64_t length = input.size();
  const std::array<std::uint64_t, 1> alloc_args{length};
  const auto allocated = store.call(alloc, alloc_args);
  if (!allocated) return std::unexpected(classify(allocated.error()));
  const std::uint64_t offset = static_cast<std::uint32_t>((*allocated)[0]);
  if (offset == 0 && length != 0) return std::unexpected(WasmBatchError::ModuleFault);
  if (offset + length > memory->data.size()) return std::unexpected(WasmBatchError::ModuleFault);
  if (length != 0) std::memcpy(memory->data.data() + offset, input.data(), length);

  const std::array<std::uint64_t, 2> run_args{offset, length};
  const auto packed = store.call(run, run_args);
  if (!packed) return std::unexpected(classify(packed.error()));
  const std::uint64_t out_offset = (*packed)[0] >> 32;
  const std::uint64_t out_length = (*packed)[0] & 0xFFFFFFFFu;
  if (out_length > limits.output_max_bytes) return std::unexpected(WasmBatchError::OutputTooLarge);
  if (out_offset + out_length > memory->data.size()) {
    return std::unexpected(WasmBatchError::ModuleFault);
  }
  WasmBatchExecution execution;
  const auto first = memory->data.begin() + static_cast<std::ptrdiff_t>(out_offset);
  execution.output.assign(first, first + static_cast<std::ptrdiff_t>(out_length));
  const std::uint64_t left = store.fuel();
  execution.fuel_consumed = left >= limits.fuel_budget ? 0 : limits.fuel_budget - left;
  return execution;
}

// Loading a large module takes a while, so it counts toward the deadline like the run.
std::expected<std::shared_ptr<const wasm::CompiledModule>, WasmBatchError> compile_module(
    std::span<const std::uint8_t> module_bytes, wasm::Deadline deadline) {
  wasm::DecodeOptions decode_options;
  decode_options.deadline = deadline;
  auto module = wasm::decode(module_bytes, decode_options);
  if (!module) {
    return std::unexpected(module.error().error == wasm::DecodeError::DeadlineReached
                               ? WasmBatchError::DeadlineExceeded
                               : WasmBatchError::InvalidModule);
  }
  // The same validator gates the 2.0 feature set and serves the runtime.
  const auto info =
      wasm::Validator(wasm::Features::wasm2()).validate(*module, module_bytes, deadline);
  if (!info) {
    return std::unexpected(info.error().error == wasm::ValidationError::DeadlineReached
                               ? WasmBatchError::DeadlineExceeded
                               : WasmBatchError::InvalidModule);
  }
  if (!module->imports.empty()) return std::unexpected(WasmBatchError::InvalidModule);
  wasm::CompileOptions options;
  options.deadline = deadline;
  auto compiled = wasm::compile(module_bytes, std::move(*module), *info, options);
  if (!compiled) {
    return std::unexpected(compiled.error() == wasm::CompileError::DeadlineReached
                               ? WasmBatchError::DeadlineExceeded
                               : WasmBatchError::InvalidModule);
  }
  return std::move(*compiled);
}

std::expected<WasmBatchExecution, WasmBatchError> load_and_run(
    const std::shared_ptr<wasm::Engine>& engine, std::span<const std::uint8_t> module_bytes,
    std::span<const std::uint8_t> input, const WasmBatchLimits& limits) {
  // The engine's epoch started at 0 with the ticker, so the deadline is a fixed epoch.
  const std::uint64_t deadline = epoch_deadline_ticks(limits.deadline);
  auto compiled = compile_module(module_bytes, {&engine->epoch_counter(), deadline});
  if (!compiled) return std::unexpected(compiled.error());

  wasm::StoreLimits store_limits;
  store_limits.memory_bytes = limits.memory_limit_bytes;
  store_limits.memories = 1;
  store_limits.tables = 1;
  store_limits.instances = 1;
  store_limits.trap_on_grow_failure = true;
  wasm::Store store(engine, store_limits, WASM_MAX_STACK_BYTES);
  store.set_fuel(limits.fuel_budget);
  const std::uint64_t now = engine->epoch();
  if (now >= deadline) return std::unexpected(WasmBatchError::DeadlineExceeded);
  store.set_epoch_deadline(deadline - now);
  return run_guest(store, *compiled, input, limits);
}

}  // namespace

std::string_view message(WasmBatchError error) { return entry(error).message; }

std::string_view debug_name(WasmBatchError error) { return entry(error).name; }

std::uint64_t epoch_deadline_ticks(WasmBatchDuration deadline) {
  // A whole second is a whole number of ticks, so seconds and the rest divide separately.
  constexpr auto kTickMillis = static_cast<std::uint64_t>(kEpochTick.count());
  constexpr std::uint64_t kTicksPerSecond = 1000 / kTickMillis;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t rest = deadline.nanoseconds / 1'000'000 / kTickMillis;
  if (deadline.seconds > (kMax - rest) / kTicksPerSecond) return kMax;
  const std::uint64_t ticks = deadline.seconds * kTicksPerSecond + rest;
  return ticks == 0 ? 1 : ticks;
}

std::expected<WasmBatchExecution, WasmBatchError> execute_wasm_batch(
    std::span<const std::uint8_t> module_bytes, std::string_view expected_digest,
    std::uint64_t expected_size, std::span<const std::uint8_t> input,
    const WasmBatchLimits& limits) {
  if (module_bytes.size() != expected_size || expected_size > WASM_MODULE_MAX_BYTES) {
    return std::unexpected(WasmBatchError::ModuleSizeMismatch);
  }
  if (kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(module_bytes)) !=
      expected_digest) {
    return std::unexpected(WasmBatchError::ModuleDigestMismatch);
  }
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(WasmBatchError::HostFailure);
  }

  try {
    auto engine = std::make_shared<wasm::Engine>();
    std::thread ticker;
    try {
      ticker = std::thread(tick, std::weak_ptr<wasm::Engine>(engine));
    } catch (const std::system_error&) {
      return std::unexpected(WasmBatchError::HostFailure);
    }
    std::expected<WasmBatchExecution, WasmBatchError> result =
        std::unexpected(WasmBatchError::HostFailure);
    try {
      result = load_and_run(engine, module_bytes, input, limits);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(WasmBatchError::HostFailure);
    }
    engine.reset();
    ticker.join();
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(WasmBatchError::HostFailure);
  }
}

}  // namespace kelvo_agent_core::wasm_batch_runner
