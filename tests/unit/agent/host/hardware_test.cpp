#include "agent/host/hardware.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::hardware {
namespace {

HostProbe host(std::string_view name) {
  return HostProbe(kelvo_test::fixture_path("hosts/" + std::string(name)));
}

TEST(HostReadings, FixtureMachines) {
  struct Case {
    std::string_view machine;
    PowerReading power;
    std::optional<bool> thermal_nominal;
    std::optional<std::string> cpu_model;
    std::optional<std::uint32_t> idle_of_8;
    std::optional<std::uint64_t> physical_cores;
    std::optional<std::uint64_t> memory_available;
  };
  const std::vector<Case> cases = {
      // Mains online, a USB supply that changes nothing, no battery; two cores of two threads.
      {"desktop",
       {std::nullopt, true, false},
       true,
       "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz",
       4,
       2,
       16'777'216'000},
      // On battery; a hot zone with only an active trip point is nominal; an empty model name
      // ends the search; MemAvailable without digits is unknown.
      {"laptop", {57, false, true}, true, std::nullopt, 0, std::nullopt, std::nullopt},
      // A zone at its passive trip point; capacity 101 is not a percentage; core ids without a
      // physical id count as package 0; a memory figure beyond 64 bits is unknown.
      {"hot", {std::nullopt, true, true}, false, std::nullopt, 8, 2, std::nullopt},
      // Cooling devices only, no supplies, a physical id without a core id, no load figure.
      {"none", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"absent-machine", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const HostProbe probe = host(c.machine);
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(probe.probe_power(), c.power);
    EXPECT_EQ(probe.probe_thermal_nominal(), c.thermal_nominal);
    EXPECT_EQ(probe.probe_cpu_model(), c.cpu_model);
    EXPECT_EQ(probe.probe_idle_cores(8), c.idle_of_8);
    EXPECT_EQ(probe.probe_physical_cores(), c.physical_cores);
    EXPECT_EQ(probe.probe_memory_available_bytes(), c.memory_available);
  }
}

class HostTree : public ::testing::Test {
 protected:
  void file(std::string_view name, std::string_view content) { root_.write(name, content, 0644); }
  HostProbe probe() const { return HostProbe(root_.path()); }
  kelvo_test::TempDir root_;
};

TEST_F(HostTree, PowerSupplyEdges) {
  std::filesystem::create_directories(root_.path() / "sys/class/power_supply");
  EXPECT_EQ(probe().probe_power(), PowerReading{});

  file("sys/class/power_supply/BAT1/type", "Battery\n");
  file("sys/class/power_supply/BAT1/capacity", "256\n");
  file("sys/class/power_supply/UPS/type", "UPS\n");
  file("sys/class/power_supply/UPS/online", "1\n");
  file("sys/class/power_supply/ADP/type", "mains\n");
  file("sys/class/power_supply/ADP/online", "1\n");
  EXPECT_EQ(probe().probe_power(), (PowerReading{std::nullopt, std::nullopt, true}));

  // Any mains supply online wins over one that is offline.
  file("sys/class/power_supply/AC0/type", " Mains \n");
  file("sys/class/power_supply/AC0/online", "+1");
  file("sys/class/power_supply/AC1/type", "Mains");
  file("sys/class/power_supply/AC1/online", "0");
  EXPECT_EQ(probe().probe_power().on_ac_power, true);
}

TEST_F(HostTree, TripPointsAndTemperatures) {
  file("sys/class/thermal/thermal_zone0/temp", "-5000");
  file("sys/class/thermal/thermal_zone0/trip_point_1_type", "hot");
  file("sys/class/thermal/thermal_zone0/trip_point_1_temp", "-5001");
  EXPECT_EQ(probe().probe_thermal_nominal(), false);
  file("sys/class/thermal/thermal_zone0/trip_point_1_temp", "+");
  EXPECT_EQ(probe().probe_thermal_nominal(), true);
  // A file that is not UTF-8 is unreadable, which leaves no usable zone.
  file("sys/class/thermal/thermal_zone0/temp", "\xff");
  EXPECT_EQ(probe().probe_thermal_nominal(), std::nullopt);
}

TEST_F(HostTree, LoadAverageForms) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases = {
      {"3.01 1 1", 4},
      {"0.00", 8},
      {"12.5", 0},
      {"-0.0 x", 8},
      {"8", 0},
      {"-1", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, idle] : cases) {
    file("proc/loadavg", text);
    EXPECT_EQ(probe().probe_idle_cores(8), idle) << text;
  }
}

TEST_F(HostTree, CpuModelIsCutAt160Characters) {
  file("proc/cpuinfo", "model name: " + std::string(150, 'x') + std::string(20, 'y') + "\n");
  EXPECT_EQ(probe().probe_cpu_model(), std::string(150, 'x') + std::string(10, 'y'));
  file("proc/cpuinfo", "model name without colon\nmodel name: later\n");
  EXPECT_EQ(probe().probe_cpu_model(), std::nullopt);
}

TEST_F(HostTree, MemoryAvailableIgnoresTheUnitAndSaturates) {
  file("proc/meminfo", "MemTotal: 1 kB\nMemAvailable:\t 7kB\nMemAvailable: 9 kB\n");
  EXPECT_EQ(probe().probe_memory_available_bytes(), 7168u);
  file("proc/meminfo", "MemAvailable: 18014398509481984 kB\n");
  EXPECT_EQ(probe().probe_memory_available_bytes(), UINT64_MAX);
}

// A FIFO put where the kernel's file should be reads as unreadable at once: the probes run on the
// daemon's cycle, which a reader waiting for a writer would hold for good.
TEST_F(HostTree, AFifoForAKernelFileReadsAsAbsent) {
  const auto fifo = [&](std::string_view name) {
    const auto path = root_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
  };
  fifo("proc/cpuinfo");
  fifo("proc/loadavg");
  fifo("proc/meminfo");
  fifo("sys/class/thermal/thermal_zone0/temp");
  fifo("sys/class/power_supply/BAT0/type");
  EXPECT_EQ(probe().probe_cpu_model(), std::nullopt);
  EXPECT_EQ(probe().probe_physical_cores(), std::nullopt);
  EXPECT_EQ(probe().probe_idle_cores(8), std::nullopt);
  EXPECT_EQ(probe().probe_memory_available_bytes(), std::nullopt);
  EXPECT_EQ(probe().probe_thermal_nominal(), std::nullopt);
  EXPECT_EQ(probe().probe_power(), (PowerReading{std::nullopt, std::nullopt, false}));
}

TEST(StorageQuery, ReadsFreeSpaceOrNamesThePath) {
  EXPECT_TRUE(probe_storage_available_bytes("/"));
  const auto failure = probe_storage_available_bytes("/nonexistent/dir");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message(),
            "hardware storage probe could not read the filesystem of /nonexistent/dir; set "
            "KELVO_STORAGE_AVAILABLE_BYTES to declare storage");
  EXPECT_FALSE(probe_storage_available_bytes(std::string_view("/tmp\0x", 6)));
  EXPECT_EQ(free_bytes(10, 0, 4096), 40960u);
  EXPECT_EQ(free_bytes(10, 512, 4096), 5120u);
  EXPECT_EQ(free_bytes(UINT64_MAX / 2, 4096, 4096), UINT64_MAX);
}

}  // namespace
}  // namespace kelvo_agent::hardware
