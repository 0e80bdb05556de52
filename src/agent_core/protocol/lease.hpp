#pragma once

// Bodies of the acknowledge, renew and release calls, their receipts, and the status word that
// every hub receipt carries.

#include <array>
#include <cstdint>
#include <string>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

// Which word a receipt must carry is the caller's rule; every receipt reads all four.
enum class AcceptedStatus { Accepted, Acknowledged, Released, Renewed };
constexpr auto json_words(AcceptedStatus) {
  using W = json::Word<AcceptedStatus>;
  return std::array{W{"accepted", AcceptedStatus::Accepted},
                    W{"acknowledged", AcceptedStatus::Acknowledged},
                    W{"released", AcceptedStatus::Released}, W{"renewed", AcceptedStatus::Renewed}};
}

enum class AssignmentReleaseReason {
  PolicyPreempted,
  WorkDisabled,
  Shutdown,
  PreemptedByHigherPriorityPool,
  TierRefused,
};
constexpr auto json_words(AssignmentReleaseReason) {
  using W = json::Word<AssignmentReleaseReason>;
  using R = AssignmentReleaseReason;
  return std::array{W{"policy-preempted", R::PolicyPreempted}, W{"work-disabled", R::WorkDisabled},
                    W{"shutdown", R::Shutdown},
                    W{"preempted-by-higher-priority-pool", R::PreemptedByHigherPriorityPool},
                    W{"tier-refused", R::TierRefused}};
}

struct AgentAcknowledgeRequest {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid assignment_id;
  kelvo_support::Uuid fence_token;
  std::uint64_t fence_epoch = 0;

  friend bool operator==(const AgentAcknowledgeRequest&, const AgentAcknowledgeRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentAcknowledgeRequest;
    return record<R>(
        "AgentAcknowledgeRequest", UnknownKeys::Refuse,
        required("schemaVersion", &R::schema_version), required("assignmentId", &R::assignment_id),
        required("fenceToken", &R::fence_token), required("fenceEpoch", &R::fence_epoch));
  }
};

// A renewal sends the acknowledgement's keys, through the same writer.
struct AgentRenewRequest : AgentAcknowledgeRequest {};

struct AgentReleaseRequest {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid assignment_id;
  kelvo_support::Uuid fence_token;
  std::uint64_t fence_epoch = 0;
  AssignmentReleaseReason reason = AssignmentReleaseReason::PolicyPreempted;

  friend bool operator==(const AgentReleaseRequest&, const AgentReleaseRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentReleaseRequest;
    return record<R>(
        "AgentReleaseRequest", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("assignmentId", &R::assignment_id), required("fenceToken", &R::fence_token),
        required("fenceEpoch", &R::fence_epoch), required("reason", &R::reason));
  }
};

struct AgentAcknowledgeReceipt {
  std::string schema_version;
  AcceptedStatus status = AcceptedStatus::Acknowledged;

  friend bool operator==(const AgentAcknowledgeReceipt&, const AgentAcknowledgeReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentAcknowledgeReceipt;
    return record<R>("AgentAcknowledgeReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status));
  }
};

struct AgentReleaseReceipt {
  std::string schema_version;
  AcceptedStatus status = AcceptedStatus::Released;

  friend bool operator==(const AgentReleaseReceipt&, const AgentReleaseReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentReleaseReceipt;
    return record<R>("AgentReleaseReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status));
  }
};

struct AgentRenewReceipt {
  std::string schema_version;
  AcceptedStatus status = AcceptedStatus::Renewed;
  kelvo_support::Timestamp lease_expires_at;

  friend bool operator==(const AgentRenewReceipt&, const AgentRenewReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentRenewReceipt;
    return record<R>("AgentRenewReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("leaseExpiresAt", &R::lease_expires_at));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentAcknowledgeRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentReleaseRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentAcknowledgeReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentReleaseReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentRenewReceipt);
