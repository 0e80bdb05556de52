#include "agent/host/hardware.hpp"

#include <sched.h>

#include <cmath>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace kelvo_agent::hardware {
namespace {

namespace text = kelvo_support::text;
namespace file_access = kelvo_support::file_access;
namespace fs = std::filesystem;

constexpr int kTripPointsRead = 8;

// The kernel's files are read through whatever links the system set up; each is read within a
// bound for its kind. A sysfs attribute is at most a page; cpuinfo grows with the cores.
constexpr std::size_t kAttributeBytes = 64 * 1024;
constexpr std::size_t kCpuinfoBytes = 16 * 1024 * 1024;
constexpr std::size_t kSmallProcFileBytes = 64 * 1024;

std::optional<std::string> system_file(const fs::path& path, std::size_t max_bytes) {
  return text::read_text_file(path, max_bytes, file_access::Links::Follow);
}

struct PowerSupplyReading {
  std::string supply_type;
  std::optional<std::uint8_t> online;
  std::optional<std::uint8_t> capacity;
};

struct ThermalZoneReading {
  std::int64_t temperature = 0;
  std::vector<std::int64_t> trip_temperatures;
};

// The paths of a directory's entries in listing order.
std::optional<std::vector<fs::path>> list(const fs::path& directory) {
  auto listed = file_access::list_directory(directory);
  if (!listed) return std::nullopt;
  std::vector<fs::path> entries;
  entries.reserve(listed->size());
  for (const file_access::Entry& entry : *listed) entries.push_back(directory / entry.name);
  return entries;
}

std::optional<std::string> trimmed_file(const fs::path& path) {
  auto content = system_file(path, kAttributeBytes);
  if (!content) return std::nullopt;
  return std::string(text::trim(*content));
}

std::optional<std::uint8_t> small_number(const fs::path& path) {
  const auto content = trimmed_file(path);
  if (!content) return std::nullopt;
  const auto value = text::parse_unsigned(*content, 255);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::int64_t> signed_file(const fs::path& path) {
  const auto content = trimmed_file(path);
  if (!content) return std::nullopt;
  return text::parse_signed(*content);
}

std::optional<ThermalZoneReading> read_zone(const fs::path& zone) {
  const auto temperature = signed_file(zone / "temp");
  if (!temperature) return std::nullopt;
  ThermalZoneReading reading{*temperature, {}};
  for (int i = 0; i < kTripPointsRead; ++i) {
    const std::string prefix = "trip_point_" + std::to_string(i);
    const auto type = trimmed_file(zone / (prefix + "_type"));
    const auto temp = trimmed_file(zone / (prefix + "_temp"));
    if (!type || !temp) continue;
    if (*type != "hot" && *type != "passive" && *type != "critical") continue;
    if (const auto trip = text::parse_signed(*temp)) reading.trip_temperatures.push_back(*trip);
  }
  return reading;
}

}  // namespace

std::string StorageFailure::message() const {
  return "hardware storage probe could not read the filesystem of " + path +
         "; set KELVO_STORAGE_AVAILABLE_BYTES to declare storage";
}

HostProbe::HostProbe(std::filesystem::path root) : root_(std::move(root)) {}

fs::path HostProbe::under_root(std::string_view absolute) const {
  return root_ / fs::path(absolute).relative_path();
}

PowerReading HostProbe::probe_power() const {
  const auto entries = list(under_root("/sys/class/power_supply"));
  if (!entries || entries->empty()) return {};
  PowerReading power{std::nullopt, std::nullopt, false};
  for (const fs::path& entry : *entries) {
    const PowerSupplyReading supply{trimmed_file(entry / "type").value_or(""),
                                    small_number(entry / "online"),
                                    small_number(entry / "capacity")};
    if (supply.supply_type == "Battery") {
      power.battery_present = true;
      if (supply.capacity && *supply.capacity <= 100) power.battery_percent = supply.capacity;
    } else if (supply.supply_type == "Mains" && supply.online) {
      power.on_ac_power = power.on_ac_power.value_or(false) || *supply.online == 1;
    }
  }
  return power;
}

std::optional<bool> HostProbe::probe_thermal_nominal() const {
  const auto entries = list(under_root("/sys/class/thermal"));
  if (!entries) return std::nullopt;
  std::vector<ThermalZoneReading> zones;
  for (const fs::path& entry : *entries) {
    if (!entry.filename().native().starts_with("thermal_zone")) continue;
    if (auto zone = read_zone(entry)) zones.push_back(std::move(*zone));
  }
  if (zones.empty()) return std::nullopt;
  for (const ThermalZoneReading& zone : zones) {
    for (const std::int64_t trip : zone.trip_temperatures) {
      if (zone.temperature >= trip) return false;
    }
  }
  return true;
}

std::optional<std::string> HostProbe::probe_cpu_model() const {
  const auto cpuinfo = system_file(under_root("/proc/cpuinfo"), kCpuinfoBytes);
  if (!cpuinfo) return std::nullopt;
  for (const std::string_view line : text::lines(*cpuinfo)) {
    if (!line.starts_with("model name")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view model = text::trim(line.substr(colon + 1));
    if (model.empty()) return std::nullopt;
    return text::first_chars(model, 160);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> HostProbe::probe_idle_cores(std::uint32_t logical_cores) const {
  const auto loadavg = system_file(under_root("/proc/loadavg"), kSmallProcFileBytes);
  if (!loadavg) return std::nullopt;
  std::string_view rest = text::trim(*loadavg);
  const std::string first(rest.substr(0, rest.find_first_of(" \t\n")));
  if (first.empty()) return std::nullopt;
  // Decimal notation only: strtod would also take hexadecimal and "inf".
  if (first.find_first_not_of("+-0123456789.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double load = std::strtod(first.c_str(), &end);
  if (end != first.c_str() + first.size() || !std::isfinite(load) || load < 0) return std::nullopt;
  const double busy_rounded = std::ceil(load);
  const std::uint32_t busy =
      busy_rounded >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(busy_rounded);
  return busy > logical_cores ? 0 : logical_cores - busy;
}

std::optional<std::uint64_t> HostProbe::probe_physical_cores() const {
  const auto cpuinfo = system_file(under_root("/proc/cpuinfo"), kCpuinfoBytes);
  if (!cpuinfo) return std::nullopt;
  // One processor's block: an id that is missing or unparsable counts as absent. Plain fields,
  // not optionals, which g++ 12 at -O2 takes for read before they are set.
  struct Block {
    bool has_physical = false;
    std::uint64_t physical = 0;
    bool has_core = false;
    std::uint64_t core = 0;
  };
  Block block;
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  bool broken = false;
  const auto close_block = [&] {
    if (block.has_physical && !block.has_core) broken = true;
    if (block.has_core) cores.emplace(block.has_physical ? block.physical : 0, block.core);
    block = Block{};
  };
  const auto take = [](std::string_view value, bool& has, std::uint64_t& number) {
    const auto parsed = text::parse_unsigned(value);
    has = parsed.has_value();
    number = has ? *parsed : 0;
  };
  for (const std::string_view line : text::lines(*cpuinfo)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      close_block();
      continue;
    }
    const std::string_view key = text::trim(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (key == "physical id") take(value, block.has_physical, block.physical);
    if (key == "core id") take(value, block.has_core, block.core);
  }
  close_block();
  if (broken || cores.empty()) return std::nullopt;
  return cores.size();
}

std::optional<std::uint64_t> HostProbe::probe_memory_available_bytes() const {
  const auto meminfo = system_file(under_root("/proc/meminfo"), kSmallProcFileBytes);
  if (!meminfo) return std::nullopt;
  constexpr std::string_view kKey = "MemAvailable:";
  for (const std::string_view line : text::lines(*meminfo)) {
    if (!line.starts_with(kKey)) continue;
    const std::string_view rest = text::trim(line.substr(kKey.size()));
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (digits.empty()) return std::nullopt;
    const auto kibibytes = text::parse_unsigned(digits);
    if (!kibibytes) return std::nullopt;
    return text::saturating_mul(*kibibytes, 1024);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_parallelism() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  const int count = CPU_COUNT(&allowed);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

std::uint64_t free_bytes(std::uint64_t blocks_available, std::uint64_t fragment_size,
                         std::uint64_t block_size) {
  return text::saturating_mul(blocks_available, fragment_size != 0 ? fragment_size : block_size);
}

std::expected<std::uint64_t, StorageFailure> probe_storage_available_bytes(std::string_view path) {
  const std::string owned(path);
  const auto unreadable =
      std::unexpected(StorageFailure{StorageError::FilesystemUnreadable, owned});
  // A NUL would cut the path short of what the caller named.
  if (owned.find('\0') != std::string::npos) return unreadable;
  const auto space = file_access::free_space(owned);
  if (!space) return unreadable;
  return space->available;
}

}  // namespace kelvo_agent::hardware
