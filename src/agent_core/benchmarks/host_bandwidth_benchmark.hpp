#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/time.hpp"

// The host bandwidth measurement: an int8 matrix-vector product streamed over a ring of copies.
namespace kelvo_agent_core::host_bandwidth_benchmark {

inline constexpr std::size_t kRows = 2048;
inline constexpr std::size_t kColumns = 4096;
inline constexpr std::uint64_t kMatrixBytes = kRows * kColumns;
inline constexpr std::size_t kRingCopies = 32;
inline constexpr std::size_t kPasses = 10;
inline constexpr std::size_t kMaxThreads = 256;
inline constexpr std::uint64_t kMatrixSeed = 0x6b656c766f2d6d61;
inline constexpr std::uint64_t kVectorSeed = 0x6b656c766f2d7665;
// The pass checksum that the two seeds above yield; it changes with them and only with them.
inline constexpr std::uint64_t kExpectedChecksum = 0xfb4fa8e1c3a43;

struct HostBandwidthBenchmarkMeasurement {
  std::vector<std::uint64_t> sample_durations_nanoseconds;
  kelvo_support::Timestamp observed_at;
  std::string kernel = "int8-gemv-i32-accumulate";
  std::string build_profile = "release";
  std::uint64_t sample_bytes = kMatrixBytes;
  std::uint32_t threads = 0;
  std::uint64_t working_set_bytes = kRingCopies * kMatrixBytes;
  std::uint64_t checksum = 0;
  bool cache_effects_excluded = false;
  bool engine_comparable = false;
};

enum class HostBandwidthFault { NoThreads, ChecksumMismatch, ThreadStartFailed };

struct HostBandwidthBenchmarkError {
  HostBandwidthFault fault;
  std::uint64_t observed = 0;  // ChecksumMismatch
  std::uint64_t expected = 0;

  std::string message() const;
  std::string debug() const;
};

// xorshift64* bytes of `seed`, exactly `length` of them.
std::vector<std::uint8_t> pattern_bytes(std::uint64_t seed, std::size_t length);

// Whether worker `index` may start; tests refuse one to see the failed-start path.
using WorkerStartGate = std::function<bool(std::size_t index)>;

// Ten passes on min(threads, 256) workers, the first untimed; every pass checked against the
// pinned checksum. Blocks the caller for the whole run.
std::expected<HostBandwidthBenchmarkMeasurement, HostBandwidthBenchmarkError>
run_host_bandwidth_benchmark(const kelvo_support::Timestamp& observed_at, std::size_t threads,
                             const WorkerStartGate& may_start = {});

// The disk benchmark's median rule applied to the host bandwidth samples.
std::optional<std::uint64_t> host_bandwidth_median_bytes_per_second(
    std::uint64_t sample_bytes, std::span<const std::uint64_t> durations_nanoseconds);

}  // namespace kelvo_agent_core::host_bandwidth_benchmark
