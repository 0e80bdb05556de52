#pragma once

// Posts one submission of an app operation to the hub and turns the hub's answer into the
// journal's state. A post whose fate is unknown never fails the operation: the attempt stays
// "submitting" under its one hub key and becomes retryable, and the reconciler is woken.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/app_operations/app_operation_session.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "agent_core/protocol/consume_embeddings.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"
#include "agent_core/protocol/consume_workloads.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::app_operation_execution {

using app_operation_session::AppOperationSession;
using app_operations::OperationKind;
using app_operations::PreparedJobGroup;
using app_operations::PromptCustody;
using app_operations::RemoteBinding;
using app_operations::Submission;
using consume::CoreRefusal;
using kelvo_support::Uuid;
namespace protocol = kelvo_agent_core::protocol;

struct SubmittedJobGroup {
  Uuid operation_id;
  Uuid group_id;
  Uuid workload_id;
  std::uint32_t shard_count = 0;
  std::vector<Uuid> job_ids;
};

struct SubmittedLlmRun {
  Uuid operation_id;
  Uuid job_id;
  std::optional<Uuid> group_id;
  PromptCustody prompt_custody = PromptCustody::HubReadable;
  std::string model_digest;
  std::string outcome;
  std::string trust_basis;
  std::optional<std::size_t> sealed_recipients;
  protocol::ConsumeLlmRunCreateReceipt receipt;
};

struct SubmittedEmbedding {
  Uuid operation_id;
  Uuid job_id;
  std::optional<Uuid> group_id;
  PromptCustody prompt_custody = PromptCustody::HubReadable;
  std::uint32_t dimensions = 0;
  std::uint32_t input_count = 0;
  std::string model_digest;
  std::string outcome;
  std::string trust_basis;
  std::optional<std::size_t> sealed_recipients;
};

// Alternatives in the order of `OperationKind`.
using SubmittedOperation = std::variant<SubmittedJobGroup, SubmittedLlmRun, SubmittedEmbedding>;
Uuid submitted_operation_id(const SubmittedOperation& submitted);

// Nothing deliverable now; the journal holds what happened and the caller answers from it.
struct Journaled {
  Uuid operation_id;
};
// Before any post with one of this module's codes, or the drain's when it cut the pool read short;
// after a post with a stable code; or the hub's own refusal of a first attempt, which the journal
// then holds as "refused".
struct Refused {
  CoreRefusal refusal;
};
using SubmitOutcome = std::variant<SubmittedOperation, Journaled, Refused>;

// The session's owner, pool and operation, and where its journal work runs.
boost::asio::awaitable<SubmitOutcome> submit(Submission submission,
                                             const AppOperationSession& session);

// The attempt of a submission as the checks name it.
struct AttemptIds {
  Uuid operation_id;
  Uuid pool_id;
  std::uint64_t attempt = 0;
};

std::expected<OperationKind, CoreRefusal> validate_submission(
    const Uuid& node_id, const Uuid& token_id, const AttemptIds& ids, const Submission& submission,
    const app_operations::PreparedRequestRules& rules);

// Receipt checks: true only when the hub's answer echoes the request.
bool valid_workload_receipt(const PreparedJobGroup& prepared,
                            const protocol::ConsumeWorkloadRegisterReceipt& receipt);
bool valid_group_receipt(const PreparedJobGroup& prepared,
                         const protocol::ConsumeJobGroupCreateReceipt& receipt);
bool valid_llm_receipt(const consume::PreparedChat& prepared,
                       const protocol::ConsumeLlmRunCreateReceipt& receipt);
bool valid_embed_receipt(const consume::PreparedEmbed& prepared,
                         const protocol::ConsumeEmbedCreateReceipt& receipt);
// Exactly "sha256:" and 64 lowercase hexadecimal digits.
bool digest(std::string_view text);

// The hub's refusal in its own error envelope, which it gives before it acts: a rate limit, or
// a 4xx answer that names its code. Server errors, transport failures and unreadable answers
// leave the hub's action in doubt and give none.
std::optional<CoreRefusal> hub_refusal(const kelvo_agent_core::client::ClientError& error);
// What the journal keeps of a refusal's code: the code itself when it has a code's form.
std::string journal_refusal_code(std::string_view code);

// One of the fifteen codes an app may see after a post, else "app_operation_unavailable".
std::string stable_code(std::string_view code);
std::string core_error(CoreRefusal refusal);

// The bodies posted for a job group.
protocol::ConsumeWorkloadRegisterRequest workload_registration(const PreparedJobGroup& prepared);
protocol::ConsumeJobGroupCreateRequest job_group_request(const PreparedJobGroup& prepared,
                                                         std::string_view hub_key);

}  // namespace kelvo_agent::app_operation_execution
