#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "agent/host/hardware.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/benchmarks/disk_benchmark.hpp"
#include "agent_core/protocol/benchmark_report.hpp"
#include "support/uuid.hpp"

// The disk benchmark's preconditions, its records for people and its reports to the hub.
namespace kelvo_agent::disk_probe {

using kelvo_agent_core::disk_benchmark::DiskBenchmarkMeasurement;

// The order is fixed: callers pass the value as a small integer.
enum class DiskRefusal : std::uint8_t {
  OnBattery = 0,
  PowerUnknown = 1,
  InsufficientFreeSpace = 2,
  FreeSpaceUnknown = 3,
  DirectoryUnavailable = 4,
};

std::string_view refusal_code(DiskRefusal refusal);
std::string_view refusal_reason(DiskRefusal refusal);

inline constexpr std::string_view kWriteBenchmarkId = "kelvo.disk-sequential-write/1";
inline constexpr std::string_view kReadBenchmarkId = "kelvo.disk-sequential-read/1";
inline constexpr std::string_view kRunnerDigest =
    "sha256:26dda1bf416a8d7b85648831f7c2d848c66b6115e0bcd6009934a4b88a537b59";
inline constexpr std::string_view kRunnerImplementationDigest =
    "sha256:0fd22215f65501a7388deb6afe93a035f06557de25f64e0adf82239f62ec58c5";
inline constexpr std::string_view kBenchmarkInputDigest =
    "sha256:26fd7d57a012763ab21ff427da83a66a5692e533a444682c4c42d8eef34d0cd1";

// Power first (unknown counts as battery), then the directory and its free space. The free
// bytes when the run may start.
std::expected<std::uint64_t, DiskRefusal> preflight(const std::filesystem::path& directory,
                                                    const hardware::PowerReading& power);

// Objects with their keys in ascending byte order.
boost::json::object refusal_json(DiskRefusal refusal);
boost::json::object measurement_json(const DiskBenchmarkMeasurement& measurement);
boost::json::value receipt_json(const kelvo_agent_core::protocol::AgentBenchmarkReceipt& receipt);

enum class DiskPhase { Write, Read };

// Who reports: the part of a benchmark submission that goes into the report itself.
struct ReportIdentity {
  std::string source_sha;
  std::string agent_version;
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid session_id;
};

// The report of one phase, with a fresh report id.
kelvo_agent_core::protocol::AgentBenchmarkReport phase_report(
    const ReportIdentity& identity, const DiskBenchmarkMeasurement& measurement, DiskPhase phase);

// The context of one run's hub submissions, built once by the caller.
struct BenchmarkSubmission {
  const kelvo_agent_core::client::AgentClient& client;
  const kelvo_agent_core::protocol::DeviceCredential& credential;
  ReportIdentity identity;
};

using ReceiptResult = boost::asio::awaitable<std::expected<
    kelvo_agent_core::protocol::AgentBenchmarkReceipt, kelvo_agent_core::client::ClientError>>;

// Posts the report of one phase; the client's error comes back unchanged.
ReceiptResult submit_phase(BenchmarkSubmission submission, DiskBenchmarkMeasurement measurement,
                           DiskPhase phase);

// RFC 3339 in UTC, or "" for a time that cannot be written.
std::string observed_text(const kelvo_support::Timestamp& observed);

}  // namespace kelvo_agent::disk_probe
