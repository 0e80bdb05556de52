// The host bandwidth measurement on one thread and on every core, beside a plain scalar loop of
// the same product, and the peak resident memory of one run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"

namespace {

namespace hb = kelvo_agent_core::host_bandwidth_benchmark;

// Each iteration is a whole run (set-up, ten passes, checks); the counter is the run's own median.
void BM_HostBandwidthRun(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::uint64_t median = 0;
  for (auto _ : state) {
    const auto measured = hb::run_host_bandwidth_benchmark({}, threads);
    if (!measured) {
      state.SkipWithError(measured.error().message().c_str());
      return;
    }
    median = hb::host_bandwidth_median_bytes_per_second(measured->sample_bytes,
                                                        measured->sample_durations_nanoseconds)
                 .value_or(0);
  }
  state.counters["median_GBps"] = static_cast<double>(median) / 1e9;
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_HostBandwidthRun)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same product without vector instructions, one pass over the 8 MiB matrix per iteration.
__attribute__((optimize("no-tree-vectorize"))) std::uint64_t scalar_pass(
    const std::vector<std::int8_t>& matrix, const std::vector<std::int8_t>& vector) {
  std::uint64_t checksum = 0;
  for (std::size_t r = 0; r < hb::kRows; ++r) {
    std::int32_t y = 0;
    for (std::size_t c = 0; c < hb::kColumns; ++c) {
      y += static_cast<std::int32_t>(matrix[r * hb::kColumns + c]) * vector[c];
    }
    checksum += static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) * (r + 1);
  }
  return checksum;
}

void BM_ScalarProductPass(benchmark::State& state) {
  const auto bytes = hb::pattern_bytes(hb::kMatrixSeed, hb::kMatrixBytes);
  const auto vector_bytes = hb::pattern_bytes(hb::kVectorSeed, hb::kColumns);
  const std::vector<std::int8_t> matrix(bytes.begin(), bytes.end());
  const std::vector<std::int8_t> vector(vector_bytes.begin(), vector_bytes.end());
  for (auto _ : state) {
    const std::uint64_t checksum = scalar_pass(matrix, vector);
    if (checksum != hb::kExpectedChecksum) state.SkipWithError("scalar checksum differs");
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(hb::kMatrixBytes));
}
BENCHMARK(BM_ScalarProductPass)->Unit(benchmark::kMillisecond);

// One run in a child process, so the figure is that run's peak and nothing else's.
void BM_PeakResidentMemoryOfOneRun(benchmark::State& state) {
  long peak_kib = 0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      const bool ok = hb::run_host_bandwidth_benchmark({}, 1).has_value();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    peak_kib = usage.ru_maxrss;
  }
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["ring_plus_matrix_MiB"] = 33 * 8;
}
BENCHMARK(BM_PeakResidentMemoryOfOneRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
