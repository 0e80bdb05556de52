#include "agent_core/benchmarks/disk_benchmark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "support/file_access.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::disk_benchmark {
namespace {

namespace file_access = kelvo_support::file_access;

std::unexpected<DiskBenchmarkError> fail(DiskBenchmarkFault fault, std::string directory = {},
                                         std::uint64_t free_bytes = 0) {
  return std::unexpected(
      DiskBenchmarkError{fault, std::move(directory), free_bytes, kRequiredFreeBytes, {}});
}

// Any fixed non-zero value: the pattern never leaves the process.
constexpr std::uint64_t kPatternSeed = 0x6b656c766f2d6469;

std::unexpected<DiskBenchmarkError> io_failure(int error_number) {
  return std::unexpected(DiskBenchmarkError{DiskBenchmarkFault::Io, {}, 0, kRequiredFreeBytes,
                                            kelvo_support::os_error_text(error_number)});
}

std::unexpected<DiskBenchmarkError> io_failure(std::string cause) {
  return std::unexpected(
      DiskBenchmarkError{DiskBenchmarkFault::Io, {}, 0, kRequiredFreeBytes, std::move(cause)});
}

bool existing_directory(const std::filesystem::path& directory) {
  const auto status = file_access::status(directory, file_access::Links::Follow);
  return status && status->kind == file_access::Kind::Directory;
}

int errno_of(const file_access::FileFailure& failure) {
  return failure.sys_errno != 0 ? failure.sys_errno : EIO;
}

std::uint64_t elapsed_nanoseconds(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return count <= 0 ? 1 : static_cast<std::uint64_t>(count);
}

std::expected<void, DiskBenchmarkError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) return io_failure("failed to write whole buffer");
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, DiskBenchmarkError> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return io_failure(errno);
  }
  return {};
}

std::expected<void, DiskBenchmarkError> read_exact(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) return io_failure("failed to fill whole buffer");
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

void pass(const SampleCheckpoint& checkpoint) {
  if (checkpoint) checkpoint();
}

std::expected<void, DiskBenchmarkError> timed_writes(int fd, std::span<const std::uint8_t> pattern,
                                                     std::vector<std::uint64_t>& durations,
                                                     const SampleCheckpoint& checkpoint) {
  pass(checkpoint);
  if (auto written = write_all(fd, pattern); !written) return written;
  if (auto synced = sync(fd); !synced) return synced;
  for (std::size_t sample = 0; sample < kTimedSamples; ++sample) {
    pass(checkpoint);
    const auto start = std::chrono::steady_clock::now();
    if (auto written = write_all(fd, pattern); !written) return written;
    if (auto synced = sync(fd); !synced) return synced;
    durations.push_back(elapsed_nanoseconds(start));
  }
  return {};
}

std::expected<void, DiskBenchmarkError> timed_reads(int fd, std::span<const std::uint8_t> pattern,
                                                    std::vector<std::uint64_t>& durations,
                                                    const SampleCheckpoint& checkpoint) {
  if (const int advice = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); advice != 0) {
    return io_failure(advice);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_failure(errno);
  std::vector<std::uint8_t> buffer(pattern.size(), 0);
  pass(checkpoint);
  if (auto warm = read_exact(fd, buffer); !warm) return warm;
  for (std::size_t sample = 0; sample < kTimedSamples; ++sample) {
    pass(checkpoint);
    const auto start = std::chrono::steady_clock::now();
    if (auto read = read_exact(fd, buffer); !read) return read;
    const std::uint64_t duration = elapsed_nanoseconds(start);
    if (std::memcmp(buffer.data(), pattern.data(), pattern.size()) != 0) {
      return std::unexpected(DiskBenchmarkError{DiskBenchmarkFault::ReadbackMismatch, {}, 0, kRequiredFreeBytes, {}});
    }
    durations.push_back(duration);
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> seeded_pattern(std::uint64_t seed, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::uint64_t state = seed;
  for (std::size_t offset = 0; offset < length; offset += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
    const std::size_t count = std::min<std::size_t>(8, length - offset);
    for (std::size_t i = 0; i < count; ++i) {
      bytes[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
  }
  return bytes;
}

std::vector<std::uint8_t> pattern_bytes() { return seeded_pattern(kPatternSeed, kSampleBytes); }

TemporaryBenchmarkFile::~TemporaryBenchmarkFile() {
  if (!removed_) (void)file_access::remove_file(path_);
}

std::expected<void, DiskBenchmarkError> TemporaryBenchmarkFile::remove() {
  removed_ = true;
  const auto removed = file_access::remove_file(path_);
  if (!removed) return io_failure(errno_of(removed.error()));
  if (!*removed) return io_failure(ENOENT);
  return {};
}

std::expected<DiskBenchmarkMeasurement, DiskBenchmarkError> run_disk_benchmark(
    const std::filesystem::path& directory, const kelvo_support::Timestamp& observed_at,
    const SampleCheckpoint& checkpoint) {
  if (!existing_directory(directory)) {
    return fail(DiskBenchmarkFault::DirectoryUnavailable, kelvo_support::text::decode_lossy(directory.native()));
  }
  const std::string name = std::string(kTemporaryPrefix) +
                           kelvo_support::Uuid::generate_v4().to_string() +
                           std::string(kTemporarySuffix);
  const std::filesystem::path path = directory / name;
  // Written and read by descriptor: the samples time the disk, not a helper's copies.
  auto created = file_access::create_file(path, 0600);
  if (!created) return io_failure(errno_of(created.error()));
  kelvo_support::UniqueFd fd = std::move(*created);
  TemporaryBenchmarkFile guard(path);

  DiskBenchmarkMeasurement measurement;
  measurement.directory = directory;
  measurement.observed_at = observed_at;
  measurement.write_durations_nanoseconds.reserve(kTimedSamples);
  measurement.read_durations_nanoseconds.reserve(kTimedSamples);
  const std::vector<std::uint8_t> pattern = pattern_bytes();
  if (auto written =
          timed_writes(fd.get(), pattern, measurement.write_durations_nanoseconds, checkpoint);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto read =
          timed_reads(fd.get(), pattern, measurement.read_durations_nanoseconds, checkpoint);
      !read) {
    return std::unexpected(read.error());
  }
  fd.reset();
  if (auto removed = guard.remove(); !removed) return std::unexpected(removed.error());
  return measurement;
}

std::uint64_t sweep_stale_disk_benchmark_files(const std::filesystem::path& directory) {
  const auto listed = file_access::list_entries(
      directory, {.max_entries = kSweepEntryLimit, .links = file_access::Links::Follow});
  if (!listed) return 0;
  std::uint64_t removed = 0;
  for (const file_access::Entry& entry : listed->entries) {
    if (removed >= kSweepRemovalLimit) break;
    const std::string_view name(entry.name);
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix) ||
        name.size() < kTemporaryPrefix.size() + kTemporarySuffix.size() ||
        !kelvo_support::text::valid_utf8(name)) {
      continue;
    }
    const std::filesystem::path path = directory / entry.name;
    const auto status = file_access::status(path);
    if (!status || status->kind != file_access::Kind::Regular) continue;
    if (const auto gone = file_access::remove_file(path); gone && *gone) ++removed;
  }
  return removed;
}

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
  if (!existing_directory(directory)) {
    return fail(DiskBenchmarkFault::DirectoryUnavailable, kelvo_support::text::decode_lossy(directory.native()));
  }
  const auto space = file_access::free_space(directory);
  if (!space) return fail(DiskBenchmarkFault::FreeSpaceUnknown);
  const std::uint64_t free_bytes = space->available;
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
