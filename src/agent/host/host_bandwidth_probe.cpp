#include "agent/host/host_bandwidth_probe.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kelvo_agent::host_bandwidth_probe {
namespace {

namespace json = boost::json;
namespace bandwidth = kelvo_agent_core::host_bandwidth_benchmark;
using kelvo_agent_core::protocol::AcceleratorVendor;

constexpr std::uint32_t kMaxThreads = 256;

struct RefusalText {
  std::string_view code;
  std::string_view reason;
};

constexpr std::array<RefusalText, 5> kRefusals = {{
    {"on-battery",
     "this machine is running on battery; the host bandwidth probe never runs on battery"},
    {"power-unknown", "this machine's power source could not be sensed; unknown counts as battery"},
    {"thermal-pressure",
     "this machine reports thermal pressure; a throttled run would measure the throttle"},
    {"insufficient-free-memory",
     "less than 1 GiB of memory is free; the probe's 256 MiB ring would evict a neighbour"},
    {"memory-unknown", "this machine's free memory could not be sensed on this platform"},
}};

std::string hex_checksum(std::uint64_t checksum) {
  char text[24] = {};
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(checksum));
  return text;
}

}  // namespace

std::string_view refusal_code(HostBandwidthRefusal refusal) {
  return kRefusals[static_cast<std::size_t>(refusal)].code;
}
std::string_view refusal_reason(HostBandwidthRefusal refusal) {
  return kRefusals[static_cast<std::size_t>(refusal)].reason;
}

std::uint32_t thread_count(std::optional<std::uint64_t> physical_cores,
                           std::optional<std::uint64_t> available_parallelism) {
  std::uint64_t count = 1;
  if (physical_cores && *physical_cores > 0) {
    count = *physical_cores;
  } else if (available_parallelism) {
    count = *available_parallelism;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count, 1, kMaxThreads));
}

std::optional<HostBandwidthRefusal> precondition(std::optional<bool> on_ac_power,
                                                 std::optional<bool> thermal_nominal,
                                                 std::optional<std::uint64_t> memory_available) {
  if (!on_ac_power) return HostBandwidthRefusal::PowerUnknown;
  if (!*on_ac_power) return HostBandwidthRefusal::OnBattery;
  if (thermal_nominal == false) return HostBandwidthRefusal::ThermalPressure;
  if (!memory_available) return HostBandwidthRefusal::MemoryUnknown;
  if (*memory_available < kMinimumFreeMemory) return HostBandwidthRefusal::InsufficientFreeMemory;
  return std::nullopt;
}

json::object refusal_json(HostBandwidthRefusal refusal) {
  return json::object{{"code", refusal_code(refusal)}, {"reason", refusal_reason(refusal)}};
}

json::object measurement_json(const HostBandwidthBenchmarkMeasurement& m) {
  json::array durations;
  for (const std::uint64_t d : m.sample_durations_nanoseconds) durations.emplace_back(d);
  const auto rate = bandwidth::host_bandwidth_median_bytes_per_second(
      m.sample_bytes, m.sample_durations_nanoseconds);
  json::object out;
  out["buildProfile"] = m.build_profile;
  out["cacheEffectsExcluded"] = m.cache_effects_excluded;
  out["capacityCertified"] = false;
  out["checksum"] = hex_checksum(m.checksum);
  out["engineComparable"] = m.engine_comparable;
  out["kernel"] = m.kernel;
  out["medianBytesPerSecond"] = rate ? json::value(*rate) : json::value(nullptr);
  out["mediansComputedLocally"] = true;
  out["observedAt"] = disk_probe::observed_text(m.observed_at);
  out["proxyFor"] = "host expert-execution bandwidth";
  out["sampleBytes"] = m.sample_bytes;
  out["sampleDurationsNanoseconds"] = std::move(durations);
  out["samples"] = m.sample_durations_nanoseconds.size();
  out["schedulingAuthority"] = "advisory";
  out["selfReported"] = true;
  out["threads"] = m.threads;
  out["workingSetBytes"] = m.working_set_bytes;
  return out;
}

json::object accelerator_copy_json(std::span<const AcceleratorVendor> vendors) {
  if (vendors.empty())
    return json::object{{"cause", "no-accelerator"}, {"status", "not-applicable"}};
  if (std::find(vendors.begin(), vendors.end(), AcceleratorVendor::Apple) != vendors.end()) {
    return json::object{{"cause", "unified-memory"}, {"status", "not-applicable"}};
  }
  return json::object{{"cause", "no-accelerator-copy-measurement"}, {"status", "staged"}};
}

kelvo_agent_core::protocol::AgentBenchmarkReport bandwidth_report(
    const disk_probe::ReportIdentity& identity, const HostBandwidthBenchmarkMeasurement& m) {
  kelvo_agent_core::protocol::AgentBenchmarkReport report;
  report.report_id = kelvo_support::Uuid::generate_v4();
  report.node_id = identity.node_id;
  report.session_id = identity.session_id;
  report.benchmark_id = kBenchmarkId;
  report.runner_digest = kRunnerDigest;
  report.runner_implementation_digest = kRunnerImplementationDigest;
  report.benchmark_input_digest = kBenchmarkInputDigest;
  report.source_sha = identity.source_sha;
  report.agent_version = identity.agent_version;
  report.observed_at = m.observed_at.to_utc();
  report.sample_bytes = m.sample_bytes;
  report.sample_durations_nanoseconds = m.sample_durations_nanoseconds;
  report.self_reported = true;
  return report;
}

disk_probe::ReceiptResult submit(BenchmarkSubmission submission,
                                 HostBandwidthBenchmarkMeasurement measurement) {
  const auto report = bandwidth_report(submission.identity, measurement);
  co_return co_await submission.client.submit_benchmark(submission.credential, report);
}

}  // namespace kelvo_agent::host_bandwidth_probe
