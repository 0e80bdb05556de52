#pragma once

// A language-model run: the body that starts it, the receipt, its status and its output
// slices.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/attestation_records.hpp"
#include "agent_core/protocol/consume_attribution.hpp"
#include "agent_core/protocol/consume_citations.hpp"
#include "agent_core/protocol/consume_sealed_payload.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// Its bytes are digested by the app-operation journal: key order and omissions are fixed.
struct ConsumeLlmRunCreateRequest {
  std::string schema_version{kContractTag};
  std::string model_digest;
  std::optional<std::string> prompt;
  std::optional<SealedRunEnvelope> sealed_prompt;
  std::uint32_t max_tokens = 0;
  std::uint32_t temperature_milli = 0;
  std::string idempotency_key;
  bool queue_if_unavailable = true;
  std::optional<std::string> pinned_node_id;
  std::optional<std::string> prefer;
  std::optional<std::string> task_type;
  std::optional<std::string> task_type_basis;
  std::optional<std::string> bot_id;
  std::optional<std::vector<LlmRunCitation>> citations;
  std::optional<ConsumeAppAttribution> app_attribution;

  friend bool operator==(const ConsumeLlmRunCreateRequest&,
                         const ConsumeLlmRunCreateRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeLlmRunCreateRequest;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>(
        "ConsumeLlmRunCreateRequest", UnknownKeys::Refuse,
        required("schemaVersion", &R::schema_version), required("modelDigest", &R::model_digest),
        optional("prompt", &R::prompt, kOmit), optional("sealedPrompt", &R::sealed_prompt, kOmit),
        required("maxTokens", &R::max_tokens), required("temperatureMilli", &R::temperature_milli),
        required("idempotencyKey", &R::idempotency_key),
        required("queueIfUnavailable", &R::queue_if_unavailable),
        optional("pinnedNodeId", &R::pinned_node_id, kOmit), optional("prefer", &R::prefer, kOmit),
        optional("taskType", &R::task_type, kOmit),
        optional("taskTypeBasis", &R::task_type_basis, kOmit),
        optional("botId", &R::bot_id, kOmit), optional("citations", &R::citations, kOmit),
        optional("appAttribution", &R::app_attribution, kOmit));
  }
};

struct ConsumeLlmRunCreateReceipt {
  std::string schema_version;
  kelvo_support::Uuid job_id;
  std::optional<kelvo_support::Uuid> group_id;
  std::string outcome;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> estimated_footprint_bytes;
  std::vector<LlmRunCitationView> citations;
  std::optional<std::string> prompt_custody;
  std::string trust_basis;

  friend bool operator==(const ConsumeLlmRunCreateReceipt&,
                         const ConsumeLlmRunCreateReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeLlmRunCreateReceipt;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>("ConsumeLlmRunCreateReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("jobId", &R::job_id),
                     optional("groupId", &R::group_id, kOmit), required("outcome", &R::outcome),
                     optional("kind", &R::kind, kOmit),
                     optional("estimatedFootprintBytes", &R::estimated_footprint_bytes, kOmit),
                     defaulted("citations", &R::citations),
                     optional("promptCustody", &R::prompt_custody, kOmit),
                     required("trustBasis", &R::trust_basis));
  }
};

struct ConsumeLlmGroupStatus {
  kelvo_support::Uuid group_id;
  std::string state;
  std::vector<std::string> member_assignment_states;

  friend bool operator==(const ConsumeLlmGroupStatus&, const ConsumeLlmGroupStatus&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeLlmGroupStatus;
    return record<R>("ConsumeLlmGroupStatus", UnknownKeys::Ignore,
                     required("groupId", &R::group_id), required("state", &R::state),
                     required("memberAssignmentStates", &R::member_assignment_states));
  }
};

struct ConsumeLlmRunStatusResponse {
  std::string schema_version;
  kelvo_support::Uuid job_id;
  std::string job_state;
  bool queued = false;
  std::optional<ConsumeLlmGroupStatus> group;
  std::vector<LlmRunCitationView> citations;
  std::optional<std::string> prompt_custody;
  std::optional<std::uint64_t> prompt_tokens;
  std::string trust_basis;

  friend bool operator==(const ConsumeLlmRunStatusResponse&,
                         const ConsumeLlmRunStatusResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeLlmRunStatusResponse;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>("ConsumeLlmRunStatusResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("jobId", &R::job_id),
                     required("jobState", &R::job_state), required("queued", &R::queued),
                     optional("group", &R::group, kOmit), defaulted("citations", &R::citations),
                     optional("promptCustody", &R::prompt_custody, kOmit),
                     optional("promptTokens", &R::prompt_tokens, kOmit),
                     required("trustBasis", &R::trust_basis));
  }
};

struct ConsumeLlmStreamResponse {
  std::string schema_version;
  kelvo_support::Uuid job_id;
  bool done = false;
  std::string phase;
  std::optional<std::uint64_t> fence_epoch;
  std::optional<std::uint64_t> tokens_generated;
  std::optional<bool> truncated;
  std::string appended;
  std::uint64_t total_length = 0;
  std::string verification;
  std::optional<std::string> prompt_custody;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<kelvo_support::Uuid> assignment_id;
  std::optional<kelvo_support::Uuid> served_node_id;
  std::optional<std::string> plaintext_sha256;
  std::optional<AttestedCount> attested_count;
  std::string trust_basis;

  friend bool operator==(const ConsumeLlmStreamResponse&,
                         const ConsumeLlmStreamResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeLlmStreamResponse;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>(
        "ConsumeLlmStreamResponse", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("jobId", &R::job_id),
        required("done", &R::done), required("phase", &R::phase),
        optional("fenceEpoch", &R::fence_epoch, kOmit),
        optional("tokensGenerated", &R::tokens_generated, kOmit),
        optional("truncated", &R::truncated, kOmit), required("appended", &R::appended),
        required("totalLength", &R::total_length), required("verification", &R::verification),
        optional("promptCustody", &R::prompt_custody, kOmit),
        optional("promptTokens", &R::prompt_tokens, kOmit),
        optional("assignmentId", &R::assignment_id, kOmit),
        optional("servedNodeId", &R::served_node_id, kOmit),
        optional("plaintextSha256", &R::plaintext_sha256, kOmit),
        optional("attestedCount", &R::attested_count, kOmit),
        required("trustBasis", &R::trust_basis));
  }
};

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeLlmRunCreateRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeLlmGroupStatus);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeLlmRunStatusResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeLlmStreamResponse);
