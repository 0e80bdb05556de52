#include "agent/work/work.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent_core/client/client_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::work {
namespace {

using kelvo_support::Timestamp;
namespace client = kelvo_agent_core::client;
namespace outcome = child_runner::outcome;

Timestamp at(std::string_view text) { return *Timestamp::parse_rfc3339(text); }

TEST(RenewalDeadline, HalvesTowardsZeroInWholeNanoseconds) {
  struct Case {
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"2026-12-14T10:00:00Z", "2026-12-14T10:01:00Z", "2026-12-14T10:00:30Z"},
      {"2026-12-14T10:00:00Z", "2026-12-14T10:00:00.000000001Z", "2026-12-14T10:00:00Z"},
      {"2026-12-14T10:00:00Z", "2026-12-14T09:59:50Z", "2026-12-14T09:59:55Z"},
      {"2026-12-14T10:00:00.9Z", "2026-12-14T10:00:01.2Z", "2026-12-14T10:00:01.05Z"},
      {"2026-12-14T10:00:00Z", "2026-12-14T09:59:58.999999999Z", "2026-12-14T09:59:59.5Z"},
      {"2026-12-14T10:00:00Z", "2026-12-14T09:59:59.999999999Z", "2026-12-14T10:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renewal_deadline(at(c.from), at(c.to)), at(c.expected)) << c.from << " " << c.to;
  }
}

TEST(RenewalVerdict, SortsTheHubsAnswer) {
  using Answer = std::expected<Timestamp, client::ClientError>;
  const auto rejected = [](std::uint16_t status, std::string code) -> Answer {
    return std::unexpected(client::ClientError::rejected(status, std::move(code)));
  };
  const Answer renewed = at("2026-12-14T10:05:00Z");
  const auto verdict = renewal_verdict(renewed);
  ASSERT_TRUE(std::holds_alternative<Renewed>(verdict));
  EXPECT_EQ(std::get<Renewed>(verdict).lease_expires_at, at("2026-12-14T10:05:00Z"));

  struct Case {
    Answer answer;
    std::string_view denied_reason;  // empty: unavailable
  };
  const Case cases[] = {
      {rejected(409, "assignment_cancelled"), "assignment_cancelled"},
      {rejected(409, "assignment_lease_expired"), "lease_expired"},
      {rejected(409, "stale_or_invalid_fence"), "assignment_superseded"},
      {rejected(410, "assignment_cancelled"), ""},
      {std::unexpected(client::ClientError::rate_limited({.code = "slow_down"})), ""},
      {std::unexpected(
           client::ClientError::with_underlying(client::ClientErrorKind::Transport, "refused")),
       ""},
  };
  for (const auto& c : cases) {
    const auto sorted = renewal_verdict(c.answer);
    if (c.denied_reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<Unavailable>(sorted)) << c.answer.error().message();
      EXPECT_EQ(std::get<Unavailable>(sorted).error, c.answer.error().message());
    } else {
      ASSERT_TRUE(std::holds_alternative<Denied>(sorted)) << c.answer.error().message();
      EXPECT_EQ(std::get<Denied>(sorted).reason, c.denied_reason);
      EXPECT_EQ(std::get<Denied>(sorted).code, c.answer.error().rejection()->code);
    }
  }
}

TEST(WorkChildRequest, FuelSaturatesAndTheKindFollowsTheArtifacts) {
  EXPECT_EQ(fuel_budget(60), 12'000'000'000ULL);
  EXPECT_EQ(fuel_budget(92'233'720'368ULL), 18'446'744'073'600'000'000ULL);
  EXPECT_EQ(fuel_budget(92'233'720'369ULL), std::numeric_limits<std::uint64_t>::max());

  protocol::AssignmentGrant grant;
  grant.policy.max_runtime_seconds = 92'233'720'369ULL;
  grant.policy.resources.memory_bytes = 1 << 20;
  grant.wasm_module_digest = "sha256:m";
  const auto wasm = child_request(grant, {1}, std::vector<std::uint8_t>{2}, std::nullopt,
                                  std::nullopt, 3, "/agent");
  ASSERT_TRUE(std::holds_alternative<child_runner::WasmBatchRun>(wasm.runner));
  EXPECT_EQ(std::get<child_runner::WasmBatchRun>(wasm.runner).fuel_budget,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<child_runner::WasmBatchRun>(wasm.runner).memory_limit_bytes, 1U << 20);
  EXPECT_EQ(wasm.paced_execution_seconds, 3U);

  grant.native_spec_digest = "sha256:n";
  const auto native = child_request(grant, {1}, std::vector<std::uint8_t>{2},
                                    std::vector<std::uint8_t>{3}, "/usr/bin/tool", 0, "/agent");
  EXPECT_TRUE(std::holds_alternative<child_runner::NativeBatchRun>(native.runner));
  const auto manifest =
      child_request(grant, {1}, std::nullopt, std::nullopt, std::nullopt, 0, "/agent");
  EXPECT_TRUE(std::holds_alternative<child_runner::Sha256ManifestRun>(manifest.runner));
}

TEST(ReadyJournal, MetersEachKindAndKeysItByAssignmentAndEpoch) {
  protocol::AssignmentGrant grant;
  grant.assignment_id = *kelvo_support::Uuid::parse("0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  grant.fence_epoch = 7;
  const auto node = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const std::string key = "kelvo-completion:0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b:7";

  outcome::WasmBatch wasm{
      .fuel_consumed = 42, .result = {}, .output = std::vector<std::uint8_t>(10, 'x')};
  const auto wasm_ready = ready_journal(node, grant, wasm, 1234, 3000);
  ASSERT_TRUE(wasm_ready);
  const auto& wasm_phase = std::get<journal::WasmReadyPhase>(wasm_ready->phase);
  EXPECT_EQ(wasm_phase.completion_idempotency_key, key);
  EXPECT_EQ(wasm_phase.metering.bytes_downloaded, 3000U);
  EXPECT_EQ(wasm_phase.metering.bytes_uploaded, 10U);
  EXPECT_EQ(wasm_phase.metering.fuel_consumed, 42U);
  EXPECT_EQ(wasm_phase.metering.cpu_milliseconds, 0U);
  EXPECT_EQ(wasm_phase.output_base64, "eHh4eHh4eHh4eA==");

  outcome::Sha256Manifest manifest{
      .result = {.kind = "sha256-manifest", .input_digest = "sha256:i", .input_size_bytes = 5}};
  const auto manifest_ready = ready_journal(node, grant, manifest, 1, 5);
  ASSERT_TRUE(manifest_ready);
  const auto& manifest_phase = std::get<journal::ManifestReadyPhase>(manifest_ready->phase);
  EXPECT_EQ(manifest_phase.metering.bytes_uploaded,
            kelvo_support::json::write(manifest.result).size());

  outcome::NativeBatch native{.result = {}, .output = {'o', 'k'}};
  const auto native_ready = ready_journal(node, grant, native, 1, 9);
  ASSERT_TRUE(native_ready);
  EXPECT_EQ(std::get<journal::NativeReadyPhase>(native_ready->phase).metering.bytes_uploaded, 2U);

  EXPECT_FALSE(ready_journal(node, grant, outcome::TimedOut{}, 1, 1));
}

}  // namespace
}  // namespace kelvo_agent::work
