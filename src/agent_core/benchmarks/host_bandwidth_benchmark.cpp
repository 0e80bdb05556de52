#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"

#include "agent_core/benchmarks/disk_benchmark.hpp"

namespace kelvo_agent_core::host_bandwidth_benchmark {

std::optional<std::uint64_t> host_bandwidth_median_bytes_per_second(
    std::uint64_t sample_bytes, std::span<const std::uint64_t> durations_nanoseconds) {
  return disk_benchmark::disk_benchmark_median_bytes_per_second(sample_bytes,
                                                                durations_nanoseconds);
}

}  // namespace kelvo_agent_core::host_bandwidth_benchmark
