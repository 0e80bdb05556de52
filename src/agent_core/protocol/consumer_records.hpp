#pragma once

// The records of the consume routes: discovery, language-model and embedding runs, workloads,
// uploads, job groups, collections, cancellation and the resolution of an operation in doubt.
//
// Most are read or sent for their contract tag alone (`TaggedBody`), with every other member
// kept as it came. The operation-resolution records are complete: the client checks them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/protocol/collection_records.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "agent_core/protocol/tagged_body.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

using ConsumePoolResponse = TaggedBody<"ConsumePoolResponse">;
using ConsumeModelsResponse = TaggedBody<"ConsumeModelsResponse">;
using ConsumeLlmRunCreateRequest = TaggedBody<"ConsumeLlmRunCreateRequest">;
using ConsumeLlmRunCreateReceipt = TaggedBody<"ConsumeLlmRunCreateReceipt">;
using ConsumeLlmRunStatusResponse = TaggedBody<"ConsumeLlmRunStatusResponse">;
using ConsumeLlmStreamResponse = TaggedBody<"ConsumeLlmStreamResponse">;
using ConsumeEmbedCreateRequest = TaggedBody<"ConsumeEmbedCreateRequest">;
using ConsumeEmbedCreateReceipt = TaggedBody<"ConsumeEmbedCreateReceipt">;
using ConsumeEmbedResultResponse = TaggedBody<"ConsumeEmbedResultResponse">;
using ConsumeWorkloadRegisterRequest = TaggedBody<"ConsumeWorkloadRegisterRequest">;
using ConsumeWorkloadRegisterReceipt = TaggedBody<"ConsumeWorkloadRegisterReceipt">;
using ConsumeModuleUploadRequest = TaggedBody<"ConsumeModuleUploadRequest">;
using ConsumeArtifactUploadRequest = TaggedBody<"ConsumeArtifactUploadRequest">;
using ConsumeUploadReceipt = TaggedBody<"ConsumeUploadReceipt">;
using ConsumeJobGroupCreateRequest = TaggedBody<"ConsumeJobGroupCreateRequest">;
using ConsumeJobGroupCreateReceipt = TaggedBody<"ConsumeJobGroupCreateReceipt">;
using ConsumeJobGroupStatusResponse = TaggedBody<"ConsumeJobGroupStatusResponse">;
using ConsumeJobOutputResponse = TaggedBody<"ConsumeJobOutputResponse">;
using ConsumeCancelReceipt = TaggedBody<"ConsumeCancelReceipt">;

// ---- operation resolution: every record refuses keys it does not know ----------------------

enum class ConsumeOperationKind { JobGroup, LlmRun, Embedding };

constexpr auto json_words(ConsumeOperationKind) {
  using W = kelvo_support::json::Word<ConsumeOperationKind>;
  return std::array{W{"job-group", ConsumeOperationKind::JobGroup},
                    W{"llm-run", ConsumeOperationKind::LlmRun},
                    W{"embedding", ConsumeOperationKind::Embedding}};
}

enum class ConsumeOperationPromptCustody { HubReadable, Sealed };

constexpr auto json_words(ConsumeOperationPromptCustody) {
  using W = kelvo_support::json::Word<ConsumeOperationPromptCustody>;
  return std::array{W{"hub-readable", ConsumeOperationPromptCustody::HubReadable},
                    W{"sealed", ConsumeOperationPromptCustody::Sealed}};
}

enum class ConsumeOperationTaskType { Code, General };

constexpr auto json_words(ConsumeOperationTaskType) {
  using W = kelvo_support::json::Word<ConsumeOperationTaskType>;
  return std::array{W{"code", ConsumeOperationTaskType::Code},
                    W{"general", ConsumeOperationTaskType::General}};
}

enum class ConsumeOperationTaskTypeBasis { AgentHint, Heuristic };

constexpr auto json_words(ConsumeOperationTaskTypeBasis) {
  using W = kelvo_support::json::Word<ConsumeOperationTaskTypeBasis>;
  return std::array{W{"agent-hint", ConsumeOperationTaskTypeBasis::AgentHint},
                    W{"heuristic", ConsumeOperationTaskTypeBasis::Heuristic}};
}

// The first five are still in progress, the rest final.
enum class ConsumeOperationJobState {
  Queued,
  Assigned,
  Running,
  Uploading,
  Verifying,
  Accepted,
  Cancelled,
  TimedOut,
  Quarantined,
  FailedExhausted,
};

constexpr auto json_words(ConsumeOperationJobState) {
  using S = ConsumeOperationJobState;
  using W = kelvo_support::json::Word<S>;
  return std::array{W{"queued", S::Queued},           W{"assigned", S::Assigned},
                    W{"running", S::Running},         W{"uploading", S::Uploading},
                    W{"verifying", S::Verifying},     W{"accepted", S::Accepted},
                    W{"cancelled", S::Cancelled},     W{"timed_out", S::TimedOut},
                    W{"quarantined", S::Quarantined}, W{"failed_exhausted", S::FailedExhausted}};
}

// Asks whether an operation of one kind exists under the idempotency key of its create request.
struct ConsumeOperationResolveRequest {
  std::string schema_version{kContractTag};
  ConsumeOperationKind operation_kind = ConsumeOperationKind::JobGroup;
  std::string idempotency_key;

  // The tag, then a key of 16 to 200 characters from ASCII letters, digits and "-.:_~".
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const ConsumeOperationResolveRequest&,
                         const ConsumeOperationResolveRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationResolveRequest;
    return record<R>("ConsumeOperationResolveRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("operationKind", &R::operation_kind),
                     required("idempotencyKey", &R::idempotency_key));
  }
};

struct ConsumeOperationResolvedShard {
  kelvo_support::Uuid job_id;
  std::uint32_t shard_index = 0;
  std::uint32_t replica_index = 0;
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;

  friend bool operator==(const ConsumeOperationResolvedShard&,
                         const ConsumeOperationResolvedShard&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationResolvedShard;
    return record<R>("ConsumeOperationResolvedShard", UnknownKeys::Refuse,
                     required("jobId", &R::job_id), required("shardIndex", &R::shard_index),
                     required("replicaIndex", &R::replica_index),
                     required("inputDigest", &R::input_digest),
                     required("inputSizeBytes", &R::input_size_bytes));
  }
};

// A job group as the hub created it.
struct ConsumeOperationResolvedGroup {
  kelvo_support::Uuid group_id;
  kelvo_support::Uuid workload_id;
  std::string runner_digest;
  std::uint32_t shard_count = 0;
  std::uint32_t replica_count = 0;
  std::uint32_t max_attempts = 0;
  std::int32_t priority = 0;
  std::optional<kelvo_support::Uuid> target_node_id;
  std::vector<ConsumeOperationResolvedShard> shards;

  friend bool operator==(const ConsumeOperationResolvedGroup&,
                         const ConsumeOperationResolvedGroup&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationResolvedGroup;
    return record<R>(
        "ConsumeOperationResolvedGroup", UnknownKeys::Refuse, required("groupId", &R::group_id),
        required("workloadId", &R::workload_id), required("runnerDigest", &R::runner_digest),
        required("shardCount", &R::shard_count), required("replicaCount", &R::replica_count),
        required("maxAttempts", &R::max_attempts), required("priority", &R::priority),
        optional("targetNodeId", &R::target_node_id, WhenNone::Omit),
        required("shards", &R::shards));
  }
};

struct ConsumeOperationGroupCurrent {
  bool cancel_requested = false;

  friend bool operator==(const ConsumeOperationGroupCurrent&,
                         const ConsumeOperationGroupCurrent&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationGroupCurrent;
    return record<R>("ConsumeOperationGroupCurrent", UnknownKeys::Refuse,
                     required("cancelRequested", &R::cancel_requested));
  }
};

// A language-model run as the hub created it.
struct ConsumeOperationResolvedLlmRun {
  kelvo_support::Uuid job_id;
  kelvo_support::Uuid workload_id;
  std::string runner_digest;
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  std::string model_digest;
  ConsumeOperationPromptCustody prompt_custody = ConsumeOperationPromptCustody::HubReadable;
  std::uint32_t reserved_completion_tokens = 0;
  bool queue_requested = false;
  std::optional<ConsumeOperationTaskType> task_type;
  std::optional<ConsumeOperationTaskTypeBasis> task_type_basis;
  std::string citation_binding_sha256;

  friend bool operator==(const ConsumeOperationResolvedLlmRun&,
                         const ConsumeOperationResolvedLlmRun&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationResolvedLlmRun;
    return record<R>(
        "ConsumeOperationResolvedLlmRun", UnknownKeys::Refuse, required("jobId", &R::job_id),
        required("workloadId", &R::workload_id), required("runnerDigest", &R::runner_digest),
        required("inputDigest", &R::input_digest), required("inputSizeBytes", &R::input_size_bytes),
        required("modelDigest", &R::model_digest), required("promptCustody", &R::prompt_custody),
        required("reservedCompletionTokens", &R::reserved_completion_tokens),
        required("queueRequested", &R::queue_requested),
        optional("taskType", &R::task_type, WhenNone::Omit),
        optional("taskTypeBasis", &R::task_type_basis, WhenNone::Omit),
        required("citationBindingSha256", &R::citation_binding_sha256));
  }
};

// An embedding job as the hub created it.
struct ConsumeOperationResolvedEmbedding {
  kelvo_support::Uuid job_id;
  kelvo_support::Uuid workload_id;
  std::string runner_digest;
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  std::string model_digest;
  std::uint32_t dimensions = 0;
  ConsumeOperationPromptCustody prompt_custody = ConsumeOperationPromptCustody::HubReadable;

  friend bool operator==(const ConsumeOperationResolvedEmbedding&,
                         const ConsumeOperationResolvedEmbedding&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationResolvedEmbedding;
    return record<R>(
        "ConsumeOperationResolvedEmbedding", UnknownKeys::Refuse, required("jobId", &R::job_id),
        required("workloadId", &R::workload_id), required("runnerDigest", &R::runner_digest),
        required("inputDigest", &R::input_digest), required("inputSizeBytes", &R::input_size_bytes),
        required("modelDigest", &R::model_digest), required("dimensions", &R::dimensions),
        required("promptCustody", &R::prompt_custody));
  }
};

// The live state of a run or an embedding job.
struct ConsumeOperationRunCurrent {
  ConsumeOperationJobState job_state = ConsumeOperationJobState::Queued;
  std::optional<kelvo_support::Uuid> serving_group_id;

  friend bool operator==(const ConsumeOperationRunCurrent&,
                         const ConsumeOperationRunCurrent&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationRunCurrent;
    return record<R>("ConsumeOperationRunCurrent", UnknownKeys::Refuse,
                     required("jobState", &R::job_state),
                     optional("servingGroupId", &R::serving_group_id, WhenNone::Omit));
  }
};

// The three found answers share their keys; "immutable" and "current" tell them apart.
template <RecordName Name, class Immutable, class Current>
struct ConsumeOperationFound {
  std::string schema_version;
  ConsumeOperationKind operation_kind = ConsumeOperationKind::JobGroup;
  bool found = false;
  Immutable immutable;
  Current current;

  friend bool operator==(const ConsumeOperationFound&, const ConsumeOperationFound&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationFound;
    return record<R>(Name.view(), UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("operationKind", &R::operation_kind), required("found", &R::found),
                     required("immutable", &R::immutable), required("current", &R::current));
  }
};

using ConsumeOperationJobGroupFound =
    ConsumeOperationFound<"ConsumeOperationJobGroupFound", ConsumeOperationResolvedGroup,
                          ConsumeOperationGroupCurrent>;
using ConsumeOperationLlmRunFound =
    ConsumeOperationFound<"ConsumeOperationLlmRunFound", ConsumeOperationResolvedLlmRun,
                          ConsumeOperationRunCurrent>;
using ConsumeOperationEmbeddingFound =
    ConsumeOperationFound<"ConsumeOperationEmbeddingFound", ConsumeOperationResolvedEmbedding,
                          ConsumeOperationRunCurrent>;

struct ConsumeOperationNotFound {
  std::string schema_version;
  ConsumeOperationKind operation_kind = ConsumeOperationKind::JobGroup;
  bool found = false;

  friend bool operator==(const ConsumeOperationNotFound&,
                         const ConsumeOperationNotFound&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeOperationNotFound;
    return record<R>("ConsumeOperationNotFound", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("operationKind", &R::operation_kind), required("found", &R::found));
  }
};

// The hub's answer, one of four shapes with no tag of its own: the first that reads, in this
// order, is the answer.
struct ConsumeOperationResolveResponse {
  std::variant<ConsumeOperationJobGroupFound, ConsumeOperationLlmRunFound,
               ConsumeOperationEmbeddingFound, ConsumeOperationNotFound>
      answer;

  const std::string& schema_version() const;
  ConsumeOperationKind operation_kind() const;

  // The answer's own consistency; "schemaVersion" is the caller's to check.
  std::expected<void, ProtocolError> validate() const;
  // validate, then the answer must be about the asked kind.
  std::expected<void, ProtocolError> validate_for(ConsumeOperationKind asked) const;

  friend bool operator==(const ConsumeOperationResolveResponse&,
                         const ConsumeOperationResolveResponse&) = default;
};

}  // namespace kelvo_agent_core::protocol

template <>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::ConsumeOperationResolveResponse> {
  static ReadStatus read(Value v, kelvo_agent_core::protocol::ConsumeOperationResolveResponse& out);
  static void write(Writer& w,
                    const kelvo_agent_core::protocol::ConsumeOperationResolveResponse& in);
};

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolveRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedShard);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedGroup);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationGroupCurrent);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedLlmRun);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationResolvedEmbedding);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationRunCurrent);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeOperationNotFound);
