#include "agent_core/benchmarks/disk_benchmark.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"

namespace kelvo_agent_core::disk_benchmark {
namespace {

TEST(DiskBenchmark, MedianRate) {
  struct Case {
    std::uint64_t sample_bytes;
    std::vector<std::uint64_t> durations;
    std::optional<std::uint64_t> rate;
  };
  const std::vector<Case> cases = {
      {8'388'608, {}, std::nullopt},
      // Even count: the upper of the two middle values.
      {8'388'608, {5, 1, 9, 3}, 8'388'608ull * 1'000'000'000ull / 5},
      {8'388'608, {0}, std::nullopt},
      {8'388'608, {0, 0, 7}, std::nullopt},
      {1, {2'000'000'000}, std::nullopt},  // rounds down to 0
      {UINT64_MAX, {1}, std::nullopt},     // beyond 64 bits
      {UINT64_MAX, {1'000'000'000}, UINT64_MAX},
      {8'388'608, {1'000'000'000, 2'000'000'000, 4'000'000'000}, 4'194'304},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disk_benchmark_median_bytes_per_second(c.sample_bytes, c.durations), c.rate);
    EXPECT_EQ(host_bandwidth_benchmark::host_bandwidth_median_bytes_per_second(c.sample_bytes,
                                                                               c.durations),
              c.rate);
  }
}

TEST(DiskBenchmark, Preconditions) {
  const auto temp = std::filesystem::temp_directory_path();
  const auto free = check_disk_benchmark_preconditions(temp);
  if (free) {
    EXPECT_GE(*free, kRequiredFreeBytes);
  } else {
    EXPECT_EQ(free.error().fault, DiskBenchmarkFault::InsufficientFreeSpace);
  }
  const auto missing = check_disk_benchmark_preconditions("/nonexistent/state");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the disk benchmark directory is unavailable: /nonexistent/state");
  EXPECT_EQ(check_disk_benchmark_preconditions("/etc/hostname").error().fault,
            DiskBenchmarkFault::DirectoryUnavailable);
  EXPECT_EQ(check_disk_benchmark_preconditions(std::string("/tmp\0x", 6)).error().fault,
            DiskBenchmarkFault::FreeSpaceUnknown);
  const DiskBenchmarkError short_of_space{
      DiskBenchmarkFault::InsufficientFreeSpace, {}, 5, kRequiredFreeBytes, {}};
  EXPECT_EQ(short_of_space.message(),
            "the disk benchmark needs 2147483648 free bytes but the filesystem has 5");
}

}  // namespace
}  // namespace kelvo_agent_core::disk_benchmark
