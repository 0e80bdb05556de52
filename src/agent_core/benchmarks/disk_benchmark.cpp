#include "agent_core/benchmarks/disk_benchmark.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace kelvo_agent_core::disk_benchmark {
namespace {

std::unexpected<DiskBenchmarkError> fail(DiskBenchmarkFault fault, std::string directory = {},
                                         std::uint64_t free_bytes = 0) {
  return std::unexpected(
      DiskBenchmarkError{fault, std::move(directory), free_bytes, kRequiredFreeBytes, {}});
}

}  // namespace

std::string DiskBenchmarkError::message() const {
  switch (fault) {
    case DiskBenchmarkFault::DirectoryUnavailable:
      return "the disk benchmark directory is unavailable: " + directory;
    case DiskBenchmarkFault::FreeSpaceUnknown:
      return "the disk benchmark could not ask the filesystem for its free space";
    case DiskBenchmarkFault::InsufficientFreeSpace:
      return "the disk benchmark needs " + std::to_string(required_bytes) +
             " free bytes but the filesystem has " + std::to_string(free_bytes);
    case DiskBenchmarkFault::Io:
      return "the disk benchmark file operation failed: " + cause;
    case DiskBenchmarkFault::ReadbackMismatch:
      return "the disk benchmark read back bytes that differ from what it wrote";
  }
  return {};
}

std::expected<std::uint64_t, DiskBenchmarkError> check_disk_benchmark_preconditions(
    const std::filesystem::path& directory) {
  const std::string& text = directory.native();
  if (text.find('\0') != std::string::npos) {
    return fail(DiskBenchmarkFault::FreeSpaceUnknown);
  }
  struct stat status {};
  if (::stat(text.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return fail(DiskBenchmarkFault::DirectoryUnavailable, directory.string());
  }
  struct statvfs stats {};
  if (::statvfs(text.c_str(), &stats) != 0) {
    return fail(DiskBenchmarkFault::FreeSpaceUnknown);
  }
  const std::uint64_t unit = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
  std::uint64_t free_bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(stats.f_bavail), unit, &free_bytes)) {
    free_bytes = std::numeric_limits<std::uint64_t>::max();
  }
  if (free_bytes < kRequiredFreeBytes) {
    return fail(DiskBenchmarkFault::InsufficientFreeSpace, {}, free_bytes);
  }
  return free_bytes;
}

std::optional<std::uint64_t> disk_benchmark_median_bytes_per_second(
    std::uint64_t sample_bytes, std::span<const std::uint64_t> durations_nanoseconds) {
  if (durations_nanoseconds.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted(durations_nanoseconds.begin(), durations_nanoseconds.end());
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t median = sorted[sorted.size() / 2];
  if (median == 0) return std::nullopt;
  __extension__ using Wide = unsigned __int128;
  const Wide rate = static_cast<Wide>(sample_bytes) * 1'000'000'000u / median;
  if (rate == 0 || rate > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(rate);
}

}  // namespace kelvo_agent_core::disk_benchmark
