#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"

// The disk measurement's records, its precondition and its median rule.
namespace kelvo_agent_core::disk_benchmark {

inline constexpr std::uint64_t kRequiredFreeBytes = 2'147'483'648;
inline constexpr std::uint64_t kSampleBytes = 8'388'608;
inline constexpr std::size_t kTimedSamples = 9;
inline constexpr std::string_view kTemporaryPrefix = ".kelvo-disk-benchmark-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";
inline constexpr std::size_t kSweepEntryLimit = 4096;
inline constexpr std::uint64_t kSweepRemovalLimit = 64;

enum class DiskBenchmarkFault {
  DirectoryUnavailable,
  FreeSpaceUnknown,
  InsufficientFreeSpace,
  Io,
  ReadbackMismatch,
};

struct DiskBenchmarkError {
  DiskBenchmarkFault fault;
  std::string directory;         // DirectoryUnavailable
  std::uint64_t free_bytes = 0;  // InsufficientFreeSpace
  std::uint64_t required_bytes = 0;
  std::string cause;  // Io

  std::string message() const;
};

struct DiskBenchmarkMeasurement {
  std::filesystem::path directory;
  std::vector<std::uint64_t> write_durations_nanoseconds;
  std::vector<std::uint64_t> read_durations_nanoseconds;
  kelvo_support::Timestamp observed_at;
  std::string durability = "fsync-per-sample";
  std::string page_cache_bypass = "posix-fadvise-dontneed-before-read";
  std::uint64_t sample_bytes = kSampleBytes;
  bool page_cache_effects_excluded = false;
};

// xorshift64* output from `seed`, little-endian words, the last one cut to `length`.
std::vector<std::uint8_t> seeded_pattern(std::uint64_t seed, std::size_t length);

// The fixed 8 MiB content of every sample, the same on every machine.
std::vector<std::uint8_t> pattern_bytes();

// Removes the file it names when it goes, whatever the way out of a run.
class TemporaryBenchmarkFile {
 public:
  explicit TemporaryBenchmarkFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryBenchmarkFile(const TemporaryBenchmarkFile&) = delete;
  TemporaryBenchmarkFile& operator=(const TemporaryBenchmarkFile&) = delete;
  ~TemporaryBenchmarkFile();

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now and reports a failure; the destructor then leaves it alone.
  std::expected<void, DiskBenchmarkError> remove();

 private:
  std::filesystem::path path_;
  bool removed_ = false;
};

// Called before every sample, the warm-ups included. It ends a run that must not go on (the
// daemon is stopping) by throwing; the temporary file is removed on the way out.
using SampleCheckpoint = std::function<void()>;

// Nine synced 8 MiB writes and nine reads after the file left the page cache, in a temporary
// file of `directory` that is gone afterwards. Free space is the caller's check.
std::expected<DiskBenchmarkMeasurement, DiskBenchmarkError> run_disk_benchmark(
    const std::filesystem::path& directory, const kelvo_support::Timestamp& observed_at,
    const SampleCheckpoint& checkpoint = {});

// Removes temporary files that earlier runs left (regular files only, never by age); how many.
std::uint64_t sweep_stale_disk_benchmark_files(const std::filesystem::path& directory);

// The free bytes of the directory's file system when it is an existing directory with at least
// 2 GiB free.
std::expected<std::uint64_t, DiskBenchmarkError> check_disk_benchmark_preconditions(
    const std::filesystem::path& directory);

// Sample bytes per second at the median duration (the upper middle for an even count); none
// for no samples, a zero median, or a rate of 0 or beyond 64 bits.
std::optional<std::uint64_t> disk_benchmark_median_bytes_per_second(
    std::uint64_t sample_bytes, std::span<const std::uint64_t> durations_nanoseconds);

}  // namespace kelvo_agent_core::disk_benchmark
