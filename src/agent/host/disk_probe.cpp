#include "agent/host/disk_probe.hpp"

#include <array>

#include "support/json_value.hpp"

namespace kelvo_agent::disk_probe {
namespace {

namespace disk = kelvo_agent_core::disk_benchmark;
namespace json = boost::json;

struct RefusalText {
  std::string_view code;
  std::string_view reason;
};

constexpr std::array<RefusalText, 5> kRefusals = {{
    {"on-battery", "this machine is running on battery; the disk benchmark never runs on battery"},
    {"power-unknown", "this machine's power source could not be sensed; unknown counts as battery"},
    {"insufficient-free-space", "the state directory's filesystem has less than 2 GiB free"},
    {"free-space-unknown",
     "the state directory's free space could not be measured on this platform"},
    {"directory-unavailable", "the agent state directory is missing or is not a directory"},
}};

json::array durations(const std::vector<std::uint64_t>& values) {
  json::array out;
  for (const std::uint64_t v : values) out.emplace_back(v);
  return out;
}

json::value rate_or_null(std::optional<std::uint64_t> rate) {
  return rate ? json::value(*rate) : json::value(nullptr);
}

}  // namespace

std::string_view refusal_code(DiskRefusal refusal) {
  return kRefusals[static_cast<std::size_t>(refusal)].code;
}
std::string_view refusal_reason(DiskRefusal refusal) {
  return kRefusals[static_cast<std::size_t>(refusal)].reason;
}

std::expected<std::uint64_t, DiskRefusal> preflight(const std::filesystem::path& directory,
                                                    const hardware::PowerReading& power) {
  if (power.on_ac_power == false) return std::unexpected(DiskRefusal::OnBattery);
  if (!power.on_ac_power) return std::unexpected(DiskRefusal::PowerUnknown);
  const auto free_bytes = disk::check_disk_benchmark_preconditions(directory);
  if (free_bytes) return *free_bytes;
  switch (free_bytes.error().fault) {
    case disk::DiskBenchmarkFault::FreeSpaceUnknown:
      return std::unexpected(DiskRefusal::FreeSpaceUnknown);
    case disk::DiskBenchmarkFault::InsufficientFreeSpace:
      return std::unexpected(DiskRefusal::InsufficientFreeSpace);
    case disk::DiskBenchmarkFault::DirectoryUnavailable:
    case disk::DiskBenchmarkFault::Io:
    case disk::DiskBenchmarkFault::ReadbackMismatch:
      break;
  }
  return std::unexpected(DiskRefusal::DirectoryUnavailable);
}

json::object refusal_json(DiskRefusal refusal) {
  return json::object{{"code", refusal_code(refusal)}, {"reason", refusal_reason(refusal)}};
}

json::object measurement_json(const DiskBenchmarkMeasurement& m) {
  // Inserted in ascending key order, which the object keeps.
  json::object out;
  out["capacityCertified"] = false;
  out["directory"] = m.directory.string();
  out["durability"] = m.durability;
  out["mediansComputedLocally"] = true;
  out["observedAt"] = observed_text(m.observed_at);
  out["pageCacheBypass"] = m.page_cache_bypass;
  out["pageCacheEffectsExcluded"] = m.page_cache_effects_excluded;
  out["readDurationsNanoseconds"] = durations(m.read_durations_nanoseconds);
  out["readMedianBytesPerSecond"] = rate_or_null(
      disk::disk_benchmark_median_bytes_per_second(m.sample_bytes, m.read_durations_nanoseconds));
  out["sampleBytes"] = m.sample_bytes;
  out["samples"] = m.write_durations_nanoseconds.size();
  out["schedulingAuthority"] = "advisory";
  out["selfReported"] = true;
  out["writeDurationsNanoseconds"] = durations(m.write_durations_nanoseconds);
  out["writeMedianBytesPerSecond"] = rate_or_null(
      disk::disk_benchmark_median_bytes_per_second(m.sample_bytes, m.write_durations_nanoseconds));
  return out;
}

json::value receipt_json(const kelvo_agent_core::protocol::AgentBenchmarkReceipt& receipt) {
  return kelvo_support::json::to_value(receipt);
}

kelvo_agent_core::protocol::AgentBenchmarkReport phase_report(
    const ReportIdentity& identity, const DiskBenchmarkMeasurement& measurement, DiskPhase phase) {
  kelvo_agent_core::protocol::AgentBenchmarkReport report;
  report.report_id = kelvo_support::Uuid::generate_v4();
  report.node_id = identity.node_id;
  report.session_id = identity.session_id;
  report.benchmark_id = phase == DiskPhase::Write ? kWriteBenchmarkId : kReadBenchmarkId;
  report.runner_digest = kRunnerDigest;
  report.runner_implementation_digest = kRunnerImplementationDigest;
  report.benchmark_input_digest = kBenchmarkInputDigest;
  report.source_sha = identity.source_sha;
  report.agent_version = identity.agent_version;
  report.observed_at = measurement.observed_at.to_utc();
  report.sample_bytes = measurement.sample_bytes;
  report.sample_durations_nanoseconds = phase == DiskPhase::Write
                                            ? measurement.write_durations_nanoseconds
                                            : measurement.read_durations_nanoseconds;
  report.self_reported = true;
  return report;
}

std::string observed_text(const kelvo_support::Timestamp& observed) {
  // The four-digit years that RFC 3339 can write.
  constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
  if (observed.unix_seconds() < kFirst || observed.unix_seconds() > kLast) return "";
  return observed.to_utc().to_rfc3339();
}

ReceiptResult submit_phase(BenchmarkSubmission submission, DiskBenchmarkMeasurement measurement,
                           DiskPhase phase) {
  // A named report: braced temporaries inside co_await are not safe with this compiler.
  const auto report = phase_report(submission.identity, measurement, phase);
  co_return co_await submission.client.submit_benchmark(submission.credential, report);
}

}  // namespace kelvo_agent::disk_probe
