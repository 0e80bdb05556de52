#include "agent_core/benchmarks/benchmark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::benchmark {
namespace {

TEST(Sha256ManifestBenchmark, PinnedDigestIsThatOfTheInput) {
  const std::vector<std::uint8_t> input(4'194'304, 0xA5);
  EXPECT_EQ(kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(input)),
            kSha256ManifestInputDigest);
}

TEST(Sha256ManifestBenchmark, FiveSamplesAndTheObservedTimeBack) {
  for (const auto observed : {kelvo_support::Timestamp{},
                              kelvo_support::Timestamp::from_unix(4'000'000'000, 999'999'999)}) {
    const auto measured = run_sha256_manifest_benchmark(observed);
    EXPECT_EQ(measured.observed_at, observed);
    EXPECT_EQ(measured.sample_bytes, 4'194'304u);
    EXPECT_EQ(measured.benchmark_input_digest, kSha256ManifestInputDigest);
    EXPECT_EQ(measured.benchmark_input_digest.size(), 71u);
    ASSERT_EQ(measured.sample_durations_nanoseconds.size(), 5u);
    for (auto d : measured.sample_durations_nanoseconds) EXPECT_GE(d, 1u);
  }
}

}  // namespace
}  // namespace kelvo_agent_core::benchmark
