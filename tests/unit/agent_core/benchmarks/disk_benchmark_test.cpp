#include "agent_core/benchmarks/disk_benchmark.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.hpp"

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

std::vector<std::string> benchmark_files(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kelvo-disk-benchmark-")) names.push_back(name);
  }
  return names;
}

TEST(DiskBenchmark, PatternIsTheSeededGeneratorLittleEndian) {
  const std::vector<std::uint8_t> pattern = pattern_bytes();
  ASSERT_EQ(pattern.size(), kSampleBytes);
  EXPECT_EQ(pattern, pattern_bytes());
  // Seed 1 by hand: three shift steps, then the multiplier.
  std::uint64_t state = 1;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
  const std::vector<std::uint8_t> first = seeded_pattern(1, 5);
  ASSERT_EQ(first.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(first[i], static_cast<std::uint8_t>(word >> (8 * i)));
  const std::vector<std::uint8_t> longer = seeded_pattern(1, 8);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), longer.begin()));
}

TEST(DiskBenchmark, RunLeavesNoFileAndNineNonZeroSamplesPerPhase) {
  kelvo_test::TempDir dir;
  const auto observed = kelvo_support::Timestamp::from_unix(1'700'000'000);
  const auto measured = run_disk_benchmark(dir.path(), observed);
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_EQ(measured->directory, dir.path());
  EXPECT_EQ(measured->observed_at, observed);
  EXPECT_EQ(measured->sample_bytes, kSampleBytes);
  ASSERT_EQ(measured->write_durations_nanoseconds.size(), 9u);
  ASSERT_EQ(measured->read_durations_nanoseconds.size(), 9u);
  for (auto d : measured->write_durations_nanoseconds) EXPECT_GE(d, 1u);
  for (auto d : measured->read_durations_nanoseconds) EXPECT_GE(d, 1u);
  EXPECT_TRUE(benchmark_files(dir.path()).empty());
}

// The checkpoint comes before each of the 20 samples (two warm-ups, nine timed per phase); one
// that throws ends the run there, and the file goes with it.
TEST(DiskBenchmark, ThrowingCheckpointEndsTheRunAtItsSampleWithoutAFile) {
  struct Stopped {};
  for (const int stop_at : {1, 6, 11, 20}) {
    SCOPED_TRACE(stop_at);
    kelvo_test::TempDir dir;
    int calls = 0;
    const SampleCheckpoint checkpoint = [&] {
      if (++calls == stop_at) throw Stopped{};
      EXPECT_EQ(benchmark_files(dir.path()).size(), 1u);
    };
    EXPECT_THROW(static_cast<void>(run_disk_benchmark(dir.path(), {}, checkpoint)), Stopped);
    EXPECT_EQ(calls, stop_at);
    EXPECT_TRUE(benchmark_files(dir.path()).empty());
  }
  kelvo_test::TempDir dir;
  int calls = 0;
  ASSERT_TRUE(run_disk_benchmark(dir.path(), {}, [&] { ++calls; }));
  EXPECT_EQ(calls, 20);
}

TEST(DiskBenchmark, RunRefusesWhatIsNotADirectory) {
  kelvo_test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  for (const auto& path : {dir.path() / "missing", dir.path() / "file"}) {
    const auto measured = run_disk_benchmark(path, {});
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().message(),
              "the disk benchmark directory is unavailable: " + path.string());
  }
}

TEST(DiskBenchmark, GuardRemovesItsFileOnEveryWayOut) {
  kelvo_test::TempDir dir;
  const auto path = dir.path() / ".kelvo-disk-benchmark-x.tmp";
  { std::ofstream(path) << "x"; TemporaryBenchmarkFile guard(path); }
  EXPECT_FALSE(std::filesystem::exists(path));
  TemporaryBenchmarkFile gone(path);
  const auto removed = gone.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().fault, DiskBenchmarkFault::Io);
  EXPECT_TRUE(removed.error().message().starts_with("the disk benchmark file operation failed: "));
}

TEST(DiskBenchmark, SweepRemovesAtMost64RegularFilesOfItsOwnName) {
  kelvo_test::TempDir dir;
  for (int i = 0; i < 70; ++i) {
    std::ofstream(dir.path() / (".kelvo-disk-benchmark-" + std::to_string(i) + ".tmp")) << "x";
  }
  const std::vector<std::string> kept = {".kelvo-disk-benchmark-a.tmpx", "kelvo-disk-benchmark-b.tmp",
                                         ".kelvo-disk-benchmark-c", "other.tmp"};
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "x";
  std::filesystem::create_directory(dir.path() / ".kelvo-disk-benchmark-dir.tmp");
  std::filesystem::create_symlink(dir.path() / "other.tmp",
                                  dir.path() / ".kelvo-disk-benchmark-link.tmp");
  EXPECT_EQ(sweep_stale_disk_benchmark_files(dir.path()), 64u);
  EXPECT_EQ(sweep_stale_disk_benchmark_files(dir.path()), 6u);
  EXPECT_EQ(sweep_stale_disk_benchmark_files(dir.path()), 0u);
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".kelvo-disk-benchmark-dir.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / ".kelvo-disk-benchmark-link.tmp"));
  EXPECT_EQ(sweep_stale_disk_benchmark_files(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace kelvo_agent_core::disk_benchmark
