// Execution throughput of the batch runner on a CPU-bound guest (heap sort of 200,000 numbers,
// five times), with fuel metering and epoch checks on as in production.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "agent_core/runners/wasm_batch_runner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace {

namespace runner = kelvo_agent_core::wasm_batch_runner;

std::vector<std::uint8_t> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void BM_HeapSortGuest(benchmark::State& state) {
  const auto module = read(KELVO_BENCH_GUEST);
  const std::string digest =
      kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(module));
  runner::WasmBatchLimits limits;
  limits.memory_limit_bytes = 64 * 1024 * 1024;
  limits.fuel_budget = std::numeric_limits<std::uint64_t>::max() / 2;
  limits.deadline = {60, 0};
  const std::vector<std::uint8_t> input{1};
  std::uint64_t fuel = 0;
  for (auto _ : state) {
    const auto result = runner::execute_wasm_batch(module, digest, module.size(), input, limits);
    if (!result) {
      state.SkipWithError(std::string(runner::message(result.error())).c_str());
      return;
    }
    fuel = result->fuel_consumed;
  }
  // Fuel counts wasm instructions, so this is the interpreter's instruction rate.
  state.counters["instructions/s"] = benchmark::Counter(
      static_cast<double>(fuel) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeapSortGuest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
