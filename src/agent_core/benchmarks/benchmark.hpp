#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"

// The hash-manifest runner's benchmark: SHA-256 over a fixed 4 MiB block.
namespace kelvo_agent_core::benchmark {

inline constexpr std::uint64_t kSha256ManifestSampleBytes = 4'194'304;
inline constexpr std::uint8_t kSha256ManifestInputByte = 0xA5;
inline constexpr std::size_t kSha256ManifestSamples = 5;
inline constexpr std::string_view kSha256ManifestBenchmarkId = "kelvo.sha256-manifest/1";
// The digest text of 4 MiB of 0xA5.
inline constexpr std::string_view kSha256ManifestInputDigest =
    "sha256:8c7631389970cde5de2c18211fd7b0e8f0618c6ea0221542f518ce4336149203";

struct Sha256ManifestBenchmarkMeasurement {
  std::vector<std::uint64_t> sample_durations_nanoseconds;
  std::string benchmark_input_digest;
  kelvo_support::Timestamp observed_at;
  std::uint64_t sample_bytes = kSha256ManifestSampleBytes;
};

// Checks the digest routine against the pinned digest (aborting on a difference: the routine
// itself would be broken), warms up once, then times five digests.
Sha256ManifestBenchmarkMeasurement run_sha256_manifest_benchmark(
    const kelvo_support::Timestamp& observed_at);

}  // namespace kelvo_agent_core::benchmark
