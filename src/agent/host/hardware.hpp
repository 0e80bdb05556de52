#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Facts about the host read from kernel files; every reading but storage is absent on failure.
namespace kelvo_agent::hardware {

struct PowerReading {
  std::optional<std::uint8_t> battery_percent;
  std::optional<bool> on_ac_power;
  std::optional<bool> battery_present;

  friend bool operator==(const PowerReading&, const PowerReading&) = default;
};

enum class StorageError { FilesystemUnreadable };

// The failure of the storage query, with the path it was asked about.
struct StorageFailure {
  StorageError error = StorageError::FilesystemUnreadable;
  std::string path;

  std::string message() const;
};

// Reads the kernel's files under `root` (production: "/"), so tests can use fixture trees.
class HostProbe {
 public:
  explicit HostProbe(std::filesystem::path root = "/");

  PowerReading probe_power() const;
  // True when no thermal zone has reached one of its hot, passive or critical trip points.
  std::optional<bool> probe_thermal_nominal() const;
  std::optional<std::string> probe_cpu_model() const;
  std::optional<std::uint32_t> probe_idle_cores(std::uint32_t logical_cores) const;
  std::optional<std::uint64_t> probe_physical_cores() const;
  std::optional<std::uint64_t> probe_memory_available_bytes() const;

 private:
  std::filesystem::path under_root(std::string_view absolute) const;

  std::filesystem::path root_;
};

// Free space for unprivileged users on the file system that holds `path` (not under any root:
// the path is the caller's own).
std::expected<std::uint64_t, StorageFailure> probe_storage_available_bytes(std::string_view path);

// The processors this process may run on (its affinity), or none when that cannot be read.
std::optional<std::uint64_t> available_parallelism();

// The free-space product: blocks available times the fragment size, or the block size when the
// fragment size is 0, saturating.
std::uint64_t free_bytes(std::uint64_t blocks_available, std::uint64_t fragment_size,
                         std::uint64_t block_size);

}  // namespace kelvo_agent::hardware
