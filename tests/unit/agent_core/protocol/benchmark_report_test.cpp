#include "agent_core/protocol/benchmark_report.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "record_checks.hpp"
#include "support/fixture.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::Timestamp;
using kelvo_support::Uuid;
using kelvo_support::json::ErrorKind;

AgentBenchmarkReport sample_report() {
  AgentBenchmarkReport report;
  report.report_id = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  report.node_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  report.session_id = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  report.benchmark_id = "kelvo.disk-sequential-write/1";
  report.runner_digest = "sha256:" + std::string(64, '1');
  report.runner_implementation_digest = "sha256:" + std::string(64, '2');
  report.benchmark_input_digest = "sha256:" + std::string(64, '3');
  report.source_sha = "0123456789abcdef0123456789abcdef01234567";
  report.agent_version = "0.9.1";
  report.observed_at = *Timestamp::parse_rfc3339("2026-12-14T05:30:00.250Z");
  report.sample_bytes = 67108864;
  report.sample_durations_nanoseconds = {41000000, 39500000, UINT64_MAX};
  return report;
}

TEST(AgentBenchmarkReport, WritesTheGoldenBody) {
  EXPECT_EQ(json::write(sample_report()),
            kelvo_test::fixture_text("protocol/benchmark_report.json"));
}

TEST(AgentBenchmarkReport, WritesEveryKeyEvenWithoutSamples) {
  AgentBenchmarkReport report = sample_report();
  report.sample_durations_nanoseconds.clear();
  const std::string text = json::write(report);
  EXPECT_NE(text.find(R"("sampleDurationsNanoseconds":[],"selfReported":true})"),
            std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":"kelvo.contracts/1","reportId":)"));
}

constexpr std::string_view kReceipt =
    R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
    R"("benchmarkId":"kelvo.host-expert-bandwidth/1","measuredAt":"2026-12-14T05:30:00Z",)"
    R"("validUntil":"2026-12-21T07:30:00+02:00","medianBytesPerSecond":18446744073709551615,)"
    R"("selfReported":true,"capacityCertified":false,"schedulingAuthority":"advisory"})";

TEST(AgentBenchmarkReceipt, ReadsAndWritesBackInBothForms) {
  const AgentBenchmarkReceipt receipt =
      kelvo_test::expect_round_trip<AgentBenchmarkReceipt>(kReceipt);
  EXPECT_EQ(receipt.valid_until, *Timestamp::parse_rfc3339("2026-12-21T05:30:00Z"));
  EXPECT_EQ(receipt.valid_until.offset_minutes(), 120);
  EXPECT_EQ(json::write_value(json::to_value(receipt)), kReceipt);

  std::string with_extra(kReceipt);
  with_extra.insert(1, R"("hubNote":{"x":[null]},)");
  auto extra = json::read<AgentBenchmarkReceipt>(with_extra);
  ASSERT_TRUE(extra.has_value()) << extra.error().to_string();
  EXPECT_EQ(*extra, receipt);
}

TEST(AgentBenchmarkReceipt, RefusesWhatBreaksTheReadingRules) {
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string text(kReceipt);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  using kelvo_test::expect_refused;
  expect_refused<AgentBenchmarkReceipt>(replaced(R"("advisory")", R"("binding")"),
                                        ErrorKind::UnknownWord, "\"advisory\"");
  expect_refused<AgentBenchmarkReceipt>(replaced(R"("accepted")", R"("ok")"),
                                        ErrorKind::UnknownWord, "status");
  expect_refused<AgentBenchmarkReceipt>(replaced("18446744073709551615", "18446744073709551616"),
                                        ErrorKind::Range, "medianBytesPerSecond");
  expect_refused<AgentBenchmarkReceipt>(
      replaced(R"("selfReported":true)", R"("selfReported":null)"), ErrorKind::Type,
      "selfReported");
  expect_refused<AgentBenchmarkReceipt>(replaced("2026-12-14T05:30:00Z", "yesterday"),
                                        ErrorKind::InvalidValue, "measuredAt");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
