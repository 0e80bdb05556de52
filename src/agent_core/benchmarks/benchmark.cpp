#include "agent_core/benchmarks/benchmark.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::benchmark {
namespace {

std::uint64_t elapsed_nanoseconds(std::chrono::steady_clock::time_point start) {
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return count <= 0 ? 1 : static_cast<std::uint64_t>(count);
}

}  // namespace

Sha256ManifestBenchmarkMeasurement run_sha256_manifest_benchmark(
    const kelvo_support::Timestamp& observed_at) {
  const std::vector<std::uint8_t> input(kSha256ManifestSampleBytes, kSha256ManifestInputByte);
  std::string digest = kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(input));
  if (digest != kSha256ManifestInputDigest) {
    std::fprintf(stderr, "sha256 self-check failed: computed %s, pinned %.*s\n", digest.c_str(),
                 static_cast<int>(kSha256ManifestInputDigest.size()),
                 kSha256ManifestInputDigest.data());
    std::abort();
  }
  static_cast<void>(kelvo_support::crypto::sha256(input));
  Sha256ManifestBenchmarkMeasurement measurement;
  measurement.sample_durations_nanoseconds.reserve(kSha256ManifestSamples);
  for (std::size_t sample = 0; sample < kSha256ManifestSamples; ++sample) {
    const auto start = std::chrono::steady_clock::now();
    static_cast<void>(kelvo_support::crypto::sha256(input));
    measurement.sample_durations_nanoseconds.push_back(elapsed_nanoseconds(start));
  }
  measurement.benchmark_input_digest = std::move(digest);
  measurement.observed_at = observed_at;
  return measurement;
}

}  // namespace kelvo_agent_core::benchmark
