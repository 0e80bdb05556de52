#include "agent_core/protocol/lease.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "record_checks.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::Uuid;
using kelvo_support::json::ErrorKind;

constexpr std::string_view kFencedBody =
    R"({"schemaVersion":"kelvo.contracts/1","assignmentId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",)"
    R"("fenceToken":"d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6","fenceEpoch":18446744073709551615})";

AgentAcknowledgeRequest fenced_request() {
  AgentAcknowledgeRequest request;
  request.assignment_id = *Uuid::parse("0B8E6F7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B");
  request.fence_token = *Uuid::parse("d1e2f3a4b5c64d7e8f90a1b2c3d4e5f6");
  request.fence_epoch = UINT64_MAX;
  return request;
}

TEST(LeaseRequests, AcknowledgeAndRenewShareOneBodyAndReleaseAddsTheReason) {
  const AgentAcknowledgeRequest acknowledge = fenced_request();
  AgentRenewRequest renew;
  static_cast<AgentAcknowledgeRequest&>(renew) = acknowledge;
  EXPECT_EQ(json::write(acknowledge), kFencedBody);
  EXPECT_EQ(json::write(renew), kFencedBody);

  const std::pair<AssignmentReleaseReason, std::string_view> reasons[] = {
      {AssignmentReleaseReason::PolicyPreempted, "policy-preempted"},
      {AssignmentReleaseReason::WorkDisabled, "work-disabled"},
      {AssignmentReleaseReason::Shutdown, "shutdown"},
      {AssignmentReleaseReason::PreemptedByHigherPriorityPool, "preempted-by-higher-priority-pool"},
      {AssignmentReleaseReason::TierRefused, "tier-refused"},
  };
  for (const auto& [reason, word] : reasons) {
    const AgentReleaseRequest release{acknowledge.schema_version, acknowledge.assignment_id,
                                      acknowledge.fence_token, acknowledge.fence_epoch, reason};
    std::string expected(kFencedBody.substr(0, kFencedBody.size() - 1));
    expected += ",\"reason\":\"" + std::string(word) + "\"}";
    EXPECT_EQ(json::write(release), expected);
  }
}

TEST(LeaseReceipts, ReadAnyStatusWordAndIgnoreUnknownKeys) {
  auto renewed = json::read<AgentRenewReceipt>(
      R"({"status":"accepted","leaseExpiresAt":"2026-03-01T00:00:00+02:00",)"
      R"("schemaVersion":"kelvo.contracts/2","extra":{"a":[1,2]}})");
  ASSERT_TRUE(renewed.has_value()) << renewed.error().to_string();
  // A foreign tag and a wrong word are the hub client's to judge, not the reader's.
  EXPECT_EQ(renewed->status, AcceptedStatus::Accepted);
  EXPECT_EQ(renewed->schema_version, "kelvo.contracts/2");
  EXPECT_EQ(renewed->lease_expires_at,
            *kelvo_support::Timestamp::parse_rfc3339("2026-02-28T22:00:00Z"));

  auto acknowledged = json::read<AgentAcknowledgeReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged",)"
      R"("leaseExpiresAt":"2026-03-01T00:00:00Z"})");
  ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error().to_string();
  EXPECT_EQ(acknowledged->status, AcceptedStatus::Acknowledged);
}

TEST(LeaseReceipts, RefuseMalformedAnswers) {
  using kelvo_test::expect_refused;
  expect_refused<AgentReleaseReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"Released"})", ErrorKind::UnknownWord,
      "\"renewed\"");
  expect_refused<AgentRenewReceipt>(R"({"schemaVersion":"kelvo.contracts/1","status":"renewed"})",
                                    ErrorKind::MissingKey, "leaseExpiresAt");
  expect_refused<AgentRenewReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"renewed","leaseExpiresAt":"2026-03-01T00:00:00"})",
      ErrorKind::InvalidValue, "leaseExpiresAt");
  expect_refused<AgentAcknowledgeReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged","status":"acknowledged"})",
      ErrorKind::DuplicateKey, "status");
  expect_refused<AgentAcknowledgeReceipt>(R"({"schemaVersion":"kelvo.contracts/1","status":null})",
                                          ErrorKind::Type, "status");
}

TEST(AcceptedStatus, WritesItsWordIntoTextAndValueTrees) {
  EXPECT_EQ(json::write(AcceptedStatus::Renewed), "\"renewed\"");
  EXPECT_EQ(json::to_value(AcceptedStatus::Released), boost::json::value("released"));
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
