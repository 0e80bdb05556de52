#pragma once

// A self-measured capacity report sent to the hub, and the hub's receipt for it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_core/protocol/lease.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

enum class BenchmarkSchedulingAuthority { Advisory };
constexpr auto json_words(BenchmarkSchedulingAuthority) {
  return std::array{
      json::Word<BenchmarkSchedulingAuthority>{"advisory", BenchmarkSchedulingAuthority::Advisory}};
}

struct AgentBenchmarkReport {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid report_id;  // fresh for every report
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid session_id;
  std::string benchmark_id;
  std::string runner_digest;
  std::string runner_implementation_digest;
  std::string benchmark_input_digest;
  std::string source_sha;
  std::string agent_version;
  kelvo_support::Timestamp observed_at;
  std::uint64_t sample_bytes = 0;
  std::vector<std::uint64_t> sample_durations_nanoseconds;  // in the order taken
  bool self_reported = true;

  friend bool operator==(const AgentBenchmarkReport&, const AgentBenchmarkReport&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentBenchmarkReport;
    return record<R>(
        "AgentBenchmarkReport", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("reportId", &R::report_id), required("nodeId", &R::node_id),
        required("sessionId", &R::session_id), required("benchmarkId", &R::benchmark_id),
        required("runnerDigest", &R::runner_digest),
        required("runnerImplementationDigest", &R::runner_implementation_digest),
        required("benchmarkInputDigest", &R::benchmark_input_digest),
        required("sourceSha", &R::source_sha), required("agentVersion", &R::agent_version),
        required("observedAt", &R::observed_at), required("sampleBytes", &R::sample_bytes),
        required("sampleDurationsNanoseconds", &R::sample_durations_nanoseconds),
        required("selfReported", &R::self_reported));
  }
};

struct AgentBenchmarkReceipt {
  std::string schema_version;
  AcceptedStatus status = AcceptedStatus::Accepted;
  std::string benchmark_id;
  kelvo_support::Timestamp measured_at;
  kelvo_support::Timestamp valid_until;
  std::uint64_t median_bytes_per_second = 0;
  bool self_reported = false;
  bool capacity_certified = false;
  BenchmarkSchedulingAuthority scheduling_authority = BenchmarkSchedulingAuthority::Advisory;

  friend bool operator==(const AgentBenchmarkReceipt&, const AgentBenchmarkReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentBenchmarkReceipt;
    return record<R>(
        "AgentBenchmarkReceipt", UnknownKeys::Ignore, required("schemaVersion", &R::schema_version),
        required("status", &R::status), required("benchmarkId", &R::benchmark_id),
        required("measuredAt", &R::measured_at), required("validUntil", &R::valid_until),
        required("medianBytesPerSecond", &R::median_bytes_per_second),
        required("selfReported", &R::self_reported),
        required("capacityCertified", &R::capacity_certified),
        required("schedulingAuthority", &R::scheduling_authority));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentBenchmarkReport);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentBenchmarkReceipt);
