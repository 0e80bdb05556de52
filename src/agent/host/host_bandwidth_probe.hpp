#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "agent/host/disk_probe.hpp"
#include "agent/host/hardware.hpp"
#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"
#include "agent_core/protocol/platform.hpp"

// The host bandwidth benchmark's threads, preconditions, records and report.
namespace kelvo_agent::host_bandwidth_probe {

using kelvo_agent_core::host_bandwidth_benchmark::HostBandwidthBenchmarkMeasurement;

enum class HostBandwidthRefusal : std::uint8_t {
  OnBattery = 0,
  PowerUnknown = 1,
  ThermalPressure = 2,
  InsufficientFreeMemory = 3,
  MemoryUnknown = 4,
};

std::string_view refusal_code(HostBandwidthRefusal refusal);
std::string_view refusal_reason(HostBandwidthRefusal refusal);

inline constexpr std::string_view kBenchmarkId = "kelvo.host-expert-bandwidth/1";
inline constexpr std::string_view kRunnerDigest =
    "sha256:e7cfefb1ca1f9ccdf0a9474d141703a82699754004d6752bc5de47da5ad228d4";
inline constexpr std::string_view kRunnerImplementationDigest =
    "sha256:b9bb105bb000d68079e6b456a50cdca2339a6e703cf0fabd921a4d337f7efdce";
inline constexpr std::string_view kBenchmarkInputDigest =
    "sha256:e7f70c74719835fef5fc5fe716199bfd57c8ec19d607747e7fa3c609d8c3e671";
inline constexpr std::uint64_t kMinimumFreeMemory = 1'073'741'824;

// Physical cores when known and above 0, else the available parallelism, else 1; at most 256.
std::uint32_t thread_count(
    std::optional<std::uint64_t> physical_cores,
    std::optional<std::uint64_t> available_parallelism = hardware::available_parallelism());

// Nothing when the run may start, else the first refusal in the order power, thermal, memory.
std::optional<HostBandwidthRefusal> precondition(std::optional<bool> on_ac_power,
                                                 std::optional<bool> thermal_nominal,
                                                 std::optional<std::uint64_t> memory_available);

boost::json::object refusal_json(HostBandwidthRefusal refusal);
boost::json::object measurement_json(const HostBandwidthBenchmarkMeasurement& measurement);
// Why no accelerator copy bandwidth is measured, from the accelerators' vendors.
boost::json::object accelerator_copy_json(
    std::span<const kelvo_agent_core::protocol::AcceleratorVendor> vendors);
using disk_probe::receipt_json;

kelvo_agent_core::protocol::AgentBenchmarkReport bandwidth_report(
    const disk_probe::ReportIdentity& identity,
    const HostBandwidthBenchmarkMeasurement& measurement);

using disk_probe::BenchmarkSubmission;

// Posts the run's report; the client's error comes back unchanged.
disk_probe::ReceiptResult submit(BenchmarkSubmission submission,
                                 HostBandwidthBenchmarkMeasurement measurement);

}  // namespace kelvo_agent::host_bandwidth_probe
