#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/time.hpp"

// The host bandwidth measurement's record and its median rule.
namespace kelvo_agent_core::host_bandwidth_benchmark {

struct HostBandwidthBenchmarkMeasurement {
  std::vector<std::uint64_t> sample_durations_nanoseconds;
  kelvo_support::Timestamp observed_at;
  std::string kernel = "int8-gemv-i32-accumulate";
  std::string build_profile = "release";
  std::uint64_t sample_bytes = 8'388'608;
  std::uint32_t threads = 0;
  std::uint64_t working_set_bytes = 268'435'456;
  std::uint64_t checksum = 0;
  bool cache_effects_excluded = false;
  bool engine_comparable = false;
};

// The disk benchmark's median rule applied to the host bandwidth samples.
std::optional<std::uint64_t> host_bandwidth_median_bytes_per_second(
    std::uint64_t sample_bytes, std::span<const std::uint64_t> durations_nanoseconds);

}  // namespace kelvo_agent_core::host_bandwidth_benchmark
