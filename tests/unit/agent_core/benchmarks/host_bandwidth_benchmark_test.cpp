#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo_agent_core::host_bandwidth_benchmark {
namespace {

// The pinned checksum recomputed from the two seeds by a plain scalar product, row by row.
TEST(HostBandwidthBenchmark, PinnedChecksumIsTheScalarProductOfTheSeeds) {
  const std::vector<std::uint8_t> matrix = pattern_bytes(kMatrixSeed, kMatrixBytes);
  const std::vector<std::uint8_t> vector = pattern_bytes(kVectorSeed, kColumns);
  std::uint64_t checksum = 0;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    std::int64_t y = 0;
    for (std::uint64_t c = 0; c < kColumns; ++c) {
      y += static_cast<std::int64_t>(static_cast<std::int8_t>(matrix[r * kColumns + c])) *
           static_cast<std::int8_t>(vector[c]);
    }
    checksum += (static_cast<std::uint64_t>(y) & 0xFFFF'FFFFu) * (r + 1);
  }
  EXPECT_EQ(checksum, kExpectedChecksum);
}

TEST(HostBandwidthBenchmark, EveryWorkerCountGivesThePinnedChecksum) {
  struct Case {
    std::size_t requested;
    std::uint32_t used;
  };
  // 96 and 200 leave the last workers without rows; 1000 is capped.
  for (const Case c : {Case{1, 1}, Case{96, 96}, Case{200, 200}, Case{256, 256}, Case{1000, 256}}) {
    const auto observed = kelvo_support::Timestamp::from_unix(1'800'000'000, 5);
    const auto measured = run_host_bandwidth_benchmark(observed, c.requested);
    ASSERT_TRUE(measured) << c.requested << ": " << measured.error().message();
    EXPECT_EQ(measured->threads, c.used);
    EXPECT_EQ(measured->checksum, kExpectedChecksum);
    EXPECT_EQ(measured->observed_at, observed);
    EXPECT_EQ(measured->sample_bytes, 8'388'608u);
    EXPECT_EQ(measured->working_set_bytes, 268'435'456u);
    ASSERT_EQ(measured->sample_durations_nanoseconds.size(), 9u);
    for (auto d : measured->sample_durations_nanoseconds) EXPECT_GE(d, 1u);
  }
}

TEST(HostBandwidthBenchmark, AFailedThreadStartIsAnErrorAndStrandsNoWorker) {
  for (std::size_t refused : {std::size_t{0}, std::size_t{5}}) {
    const auto measured =
        run_host_bandwidth_benchmark({}, 8, [refused](std::size_t k) { return k != refused; });
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().fault, HostBandwidthFault::ThreadStartFailed);
  }
}

TEST(HostBandwidthBenchmark, ErrorTexts) {
  const auto none = run_host_bandwidth_benchmark({}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the host bandwidth benchmark needs at least one thread");
  EXPECT_EQ(none.error().debug(), "NoThreads");
  const HostBandwidthBenchmarkError mismatch{HostBandwidthFault::ChecksumMismatch, 31, 32};
  EXPECT_EQ(mismatch.message(),
            "the host bandwidth benchmark computed checksum 0x1f where 0x20 was pinned");
  EXPECT_EQ(mismatch.debug(), "ChecksumMismatch { observed: 31, expected: 32 }");
}

TEST(HostBandwidthBenchmark, PatternIsExactlyTheAskedLength) {
  const auto five = pattern_bytes(kVectorSeed, 5);
  const auto eight = pattern_bytes(kVectorSeed, 8);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_TRUE(std::equal(five.begin(), five.end(), eight.begin()));
  EXPECT_NE(pattern_bytes(kMatrixSeed, 8), eight);
}

}  // namespace
}  // namespace kelvo_agent_core::host_bandwidth_benchmark
