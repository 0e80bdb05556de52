#include "agent/host/host_bandwidth_probe.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/json_value.hpp"

namespace kelvo_agent::host_bandwidth_probe {
namespace {

using kelvo_agent_core::protocol::AcceleratorVendor;
using Refusal = HostBandwidthRefusal;

TEST(HostBandwidthProbe, ThreadCount) {
  EXPECT_EQ(thread_count(std::nullopt, 12), 12u);
  EXPECT_EQ(thread_count(0, 12), 12u);
  EXPECT_EQ(thread_count(6, 12), 6u);
  EXPECT_EQ(thread_count(512, 12), 256u);
  EXPECT_EQ(thread_count(std::nullopt, 1000), 256u);
  EXPECT_EQ(thread_count(std::nullopt, std::nullopt), 1u);
  EXPECT_GE(thread_count(std::nullopt), 1u);
}

TEST(HostBandwidthProbe, PreconditionOrder) {
  constexpr std::uint64_t kGiB = 1'073'741'824;
  struct Case {
    std::optional<bool> ac;
    std::optional<bool> thermal;
    std::optional<std::uint64_t> memory;
    std::optional<Refusal> refusal;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, 2 * kGiB, std::nullopt},
      {true, true, kGiB, std::nullopt},
      {true, true, kGiB - 1, Refusal::InsufficientFreeMemory},
      {true, false, std::nullopt, Refusal::ThermalPressure},
      {true, true, std::nullopt, Refusal::MemoryUnknown},
      {std::nullopt, false, 0, Refusal::PowerUnknown},
      {false, false, 0, Refusal::OnBattery},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(precondition(c.ac, c.thermal, c.memory), c.refusal);
  }
  EXPECT_EQ(kelvo_support::json::write_value(refusal_json(Refusal::ThermalPressure)),
            R"({"code":"thermal-pressure","reason":"this machine reports thermal pressure; )"
            R"(a throttled run would measure the throttle"})");
}

TEST(HostBandwidthProbe, AcceleratorCopyRecord) {
  using V = AcceleratorVendor;
  const auto record = [](std::vector<V> vendors) {
    return kelvo_support::json::write_value(accelerator_copy_json(vendors));
  };
  EXPECT_EQ(record({}), R"({"cause":"no-accelerator","status":"not-applicable"})");
  EXPECT_EQ(record({V::Nvidia, V::Apple}),
            R"({"cause":"unified-memory","status":"not-applicable"})");
  EXPECT_EQ(record({V::Nvidia}),
            R"({"cause":"no-accelerator-copy-measurement","status":"staged"})");
}

TEST(HostBandwidthProbe, MeasurementRecord) {
  HostBandwidthBenchmarkMeasurement m;
  m.sample_durations_nanoseconds = {2'000'000, 1'000'000};
  m.observed_at = kelvo_support::Timestamp::from_unix(1'700'000'000);
  m.threads = 8;
  m.checksum = 255;
  const std::string written = kelvo_support::json::write_value(measurement_json(m));
  EXPECT_EQ(written,
            R"({"buildProfile":"release","cacheEffectsExcluded":false,"capacityCertified":false,)"
            R"("checksum":"0xff","engineComparable":false,"kernel":"int8-gemv-i32-accumulate",)"
            R"("medianBytesPerSecond":4194304000,"mediansComputedLocally":true,)"
            R"("observedAt":"2023-11-14T22:13:20Z","proxyFor":"host expert-execution bandwidth",)"
            R"("sampleBytes":8388608,"sampleDurationsNanoseconds":[2000000,1000000],"samples":2,)"
            R"("schedulingAuthority":"advisory","selfReported":true,"threads":8,)"
            R"("workingSetBytes":268435456})");
  m.checksum = 0;
  EXPECT_EQ(measurement_json(m).at("checksum").as_string(), "0x0");

  const auto report = bandwidth_report({"", "0.1.0", {}, {}}, m);
  EXPECT_EQ(report.benchmark_id, "kelvo.host-expert-bandwidth/1");
  EXPECT_EQ(report.runner_digest, kRunnerDigest);
  EXPECT_NE(report.runner_digest, disk_probe::kRunnerDigest);
  EXPECT_EQ(report.sample_durations_nanoseconds, m.sample_durations_nanoseconds);
}

}  // namespace
}  // namespace kelvo_agent::host_bandwidth_probe
