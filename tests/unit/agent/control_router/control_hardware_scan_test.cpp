#include "agent/control_router/control_hardware_scan.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "unit/agent/control/live_control_server.hpp"
#include "support/fake_environment.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Variables = std::map<std::string, std::string, std::less<>>;

// Sensing over the fixture desktop, with no accelerator program and six usable processors.
std::shared_ptr<const hardware::SensingSources> desktop(Variables variables) {
  return std::make_shared<const hardware::SensingSources>(hardware::SensingSources{
      kelvo_test::fake_environment(std::move(variables)), kelvo_test::fixture_path("hosts/desktop"),
      hardware::CommandProbe(hardware::ProbeCommands{"/nonexistent/nvidia-smi", "", ""}),
      [] { return std::optional<std::uint64_t>(6); }});
}

struct ScanFixture {
  kelvo_test::TempDir dir;
  std::shared_ptr<ControlState> state;

  explicit ScanFixture(Variables variables) {
    ControlStateOptions options;
    options.state_dir = dir.path();
    options.sensing = desktop(std::move(variables));
    options.disk_benchmark_enabled = true;
    options.clock.utc = [] { return *Timestamp::parse_rfc3339("2026-03-04T05:06:07Z"); };
    state = ControlState::create(std::move(options));
  }
};

TEST(HardwareScan, DeclaredValuesAreShownAsTheOwnerGaveThem) {
  struct Case {
    Variables variables;
    bj::value declared;
  };
  const std::vector<Case> cases = {
      {{},
       bj::object{{"hardwareSensingEnabled", false},
                  {"osVersion", nullptr},
                  {"memoryBytes", nullptr},
                  {"storageAvailableBytes", nullptr}}},
      {{{"KELVO_HARDWARE_SENSING_ENABLED", "true"},
        {"KELVO_OS_VERSION", "debian-12"},
        {"KELVO_MEMORY_BYTES", "+4096"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "4096 "}},
       bj::object{{"hardwareSensingEnabled", false},
                  {"osVersion", "debian-12"},
                  {"memoryBytes", 4096},
                  {"storageAvailableBytes", "4096 "}}},
      {{{"KELVO_HARDWARE_SENSING_ENABLED", "01"},
        {"KELVO_OS_VERSION", "\xff"},
        {"KELVO_MEMORY_BYTES", "-1"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", ""}},
       bj::object{{"hardwareSensingEnabled", false},
                  {"osVersion", nullptr},
                  {"memoryBytes", "-1"},
                  {"storageAvailableBytes", ""}}},
      {{{"KELVO_OS_VERSION", "debian-12"},
        {"KELVO_MEMORY_BYTES", "18446744073709551616"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "18446744073709551615"}},
       bj::object{{"hardwareSensingEnabled", false},
                  {"osVersion", "debian-12"},
                  {"memoryBytes", "18446744073709551616"},
                  {"storageAvailableBytes", 18446744073709551615ULL}}},
      {{{"KELVO_HARDWARE_SENSING_ENABLED", "1"}},
       bj::object{{"hardwareSensingEnabled", true},
                  {"osVersion", nullptr},
                  {"memoryBytes", nullptr},
                  {"storageAvailableBytes", nullptr}}},
  };
  for (const Case& c : cases) {
    ScanFixture f(c.variables);
    const auto scan = hardware_scan_response(*f.state, false, false, false);
    EXPECT_EQ(scan.at("declared"), c.declared) << bj::serialize(c.declared);
  }
  // Sensing switched off and nothing declared: the first variable sensing needs is named.
  ScanFixture bare({});
  const auto scan = hardware_scan_response(*bare.state, false, false, false);
  EXPECT_EQ(scan.at("capabilities"), nullptr);
  EXPECT_EQ(scan.at("sensingError"), "required environment variable is absent: KELVO_OS_VERSION");
}

TEST(HardwareScan, MachineFactsAndTheSnapshotViews) {
  ScanFixture f({{"KELVO_OS_VERSION", "debian-12"},
                 {"KELVO_MEMORY_BYTES", "1024"},
                 {"KELVO_STORAGE_AVAILABLE_BYTES", "2048"}});
  f.state->update([](ControlSnapshot& s) { s.disk_benchmark.as_object()["phase"] = "running"; });
  const auto scan = hardware_scan_response(*f.state, true, false, false);
  EXPECT_EQ(scan.at("schemaVersion"), "kelvo.agent-control/1");
  EXPECT_EQ(scan.at("status"), "ok");
  EXPECT_EQ(scan.at("sensedAt"), "2026-03-04T05:06:07Z");
  EXPECT_EQ(scan.at("adoptedAtNextHeartbeat"), true);
  EXPECT_EQ(scan.at("sensingError"), nullptr);
  const auto& capabilities = scan.at("capabilities").as_object();
  EXPECT_EQ(capabilities.at("memoryBytes"), 1024);
  EXPECT_EQ(capabilities.at("storageAvailableBytes"), 2048);
  EXPECT_EQ(capabilities.at("cpuLogicalCores"), 6);
  EXPECT_EQ(scan.at("diskBenchmark"), f.state->snapshot().disk_benchmark);
  EXPECT_EQ(scan.at("diskBenchmark").at("phase"), "running");
  EXPECT_EQ(scan.at("hostBandwidth"), f.state->snapshot().host_bandwidth);

  const auto& machine = scan.at("machine").as_object();
  EXPECT_EQ(machine.at("cpuModel"), "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
  EXPECT_EQ(machine.at("memoryAvailableBytes"), 16'777'216'000);
  EXPECT_EQ(machine.at("storageDirectory"), bj::value(f.dir.path().string()));
  EXPECT_GT(machine.at("storageTotalBytes").to_number<std::uint64_t>(), 0U);
  EXPECT_EQ(machine.at("acceleratorsSchedulable"), true);

  // A state directory that is gone has no file system to measure.
  ControlStateOptions options;
  options.state_dir = f.dir.path() / "gone";
  options.sensing = desktop({});
  const auto gone = hardware_scan_response(*ControlState::create(std::move(options)), false,
                                           false, false);
  EXPECT_EQ(gone.at("machine").at("storageTotalBytes"), nullptr);
  EXPECT_EQ(gone.at("machine").at("acceleratorsSchedulable"), false);
}

TEST(HardwareScan, RunsOnTheBlockingPoolAndAsksForARescan) {
  struct Case {
    std::string_view policy;  // empty: no policy file
    bool schedulable;
  };
  const std::vector<Case> cases = {
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":1,)"
       R"("onlyOnAc":false,"minBatteryPercent":0,"nativeJobs":true})",
       true},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":1,)"
       R"("onlyOnAc":false,"minBatteryPercent":0,"nativeJobs":false})",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    kelvo_test::LiveControlServer server({},
                                         [](ControlStateOptions& o) { o.sensing = desktop({}); });
    if (!c.policy.empty()) server.dir().write("policy.json", c.policy, 0600);
    const auto reply =
        control_client::request(server.path(), bj::object{{"verb", "hardware-scan"}}, 10s, 1 << 20);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->at("status"), "ok");
    EXPECT_EQ(reply->at("machine").at("acceleratorsSchedulable"), c.schedulable) << c.policy;
    EXPECT_TRUE(server.state().take_flag(RequestFlag::CapabilityRescan));
    EXPECT_TRUE(server.state().wake().take_permit());
  }
}

// The job's exception reaches the answer as its cause and the receipts as an event; its code
// stays the scan's own.
TEST(HardwareScan, AFailedJobIsRefusedWithItsCauseAndToldWithoutARescan) {
  std::mutex told_mutex;
  std::vector<std::pair<std::string, bj::object>> told;
  kelvo_test::LiveControlServer server({}, [&](ControlStateOptions& o) {
    auto sources = *desktop({});
    sources.parallelism = []() -> std::optional<std::uint64_t> {
      throw std::runtime_error("the probe broke");
    };
    o.sensing = std::make_shared<const hardware::SensingSources>(std::move(sources));
    o.events = [&](std::string_view event, const bj::object& fields) {
      const std::lock_guard lock(told_mutex);
      told.emplace_back(std::string(event), fields);
    };
  });
  const auto reply =
      control_client::request(server.path(), bj::object{{"verb", "hardware-scan"}}, 10s, 1 << 20);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->at("status"), "refused");
  EXPECT_EQ(reply->at("code"), "hardware_scan_failed");
  EXPECT_EQ(reply->at("cause"), "the probe broke");
  EXPECT_FALSE(server.state().take_flag(RequestFlag::CapabilityRescan));
  EXPECT_FALSE(server.state().wake().take_permit());
  const std::lock_guard lock(told_mutex);
  const auto failed = std::ranges::find_if(
      told, [](const auto& event) { return event.first == kControlVerbFailed; });
  ASSERT_NE(failed, told.end());
  EXPECT_EQ(failed->second, (bj::object{{"verb", "hardware-scan"},
                                        {"code", "hardware_scan_failed"},
                                        {"error", "the probe broke"}}));
}

}  // namespace
}  // namespace kelvo_agent::control
