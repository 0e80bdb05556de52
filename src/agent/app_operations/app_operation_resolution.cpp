#include "agent/app_operations/app_operation_resolution.hpp"

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "agent/app_operations/app_operation_prepared_read.hpp"
#include "agent_core/runners/runner.hpp"

namespace kelvo_agent::app_operation_resolution {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace ops = app_operations;
namespace runner = kelvo_agent_core::runner;
using kelvo_support::Uuid;

ops::PromptCustody custody_of(bool sealed) {
  return sealed ? ops::PromptCustody::Sealed : ops::PromptCustody::HubReadable;
}

protocol::ConsumeOperationPromptCustody hub_custody_of(bool sealed) {
  return sealed ? protocol::ConsumeOperationPromptCustody::Sealed
                : protocol::ConsumeOperationPromptCustody::HubReadable;
}

// A serving group, when the hub names one, is a real id.
bool serving_group_valid(const std::optional<Uuid>& group) { return !group || *group != Uuid{}; }

Resolution bind_chat(const ops::PreparedChatText& text,
                     const protocol::ConsumeOperationLlmRunFound& found) {
  auto chat = ops::read_prepared_chat(text.json);
  if (!chat) return Refusal::PreparedInvalid;
  auto input = (*chat)->input_binding();
  if (!input) return Refusal::PreparedInvalid;
  auto tasks = expected_task_pair((*chat)->task_type, (*chat)->task_type_basis);
  if (!tasks) return tasks.error();
  const std::span<const protocol::LlmRunCitation> citations =
      (*chat)->citations ? std::span<const protocol::LlmRunCitation>(*(*chat)->citations)
                         : std::span<const protocol::LlmRunCitation>();
  const bool sealed = (*chat)->sealed.has_value();

  const auto& run = found.immutable;
  const bool matches =
      run.job_id != Uuid{} && run.workload_id != Uuid{} &&
      run.runner_digest == runner::llm_generate_runner_digest() &&
      run.input_digest == input->digest && run.input_size_bytes == input->length &&
      run.model_digest == (*chat)->model_digest && run.prompt_custody == hub_custody_of(sealed) &&
      run.reserved_completion_tokens == (*chat)->max_tokens && run.queue_requested &&
      run.task_type == tasks->first && run.task_type_basis == tasks->second &&
      run.citation_binding_sha256 == protocol::llm_citation_binding_sha256(citations) &&
      serving_group_valid(found.current.serving_group_id);
  if (!matches) return Refusal::Mismatch;
  return BoundRun{ops::LlmRunBinding{run.job_id, found.current.serving_group_id,
                                     (*chat)->model_digest, custody_of(sealed)},
                  found.current.job_state};
}

Resolution bind_embed(const ops::PreparedEmbedText& text,
                      const protocol::ConsumeOperationEmbeddingFound& found) {
  auto embed = ops::read_prepared_embed(text.json);
  if (!embed) return Refusal::PreparedInvalid;
  auto input = (*embed)->input_binding();
  if (!input || !(*embed)->dimensions) return Refusal::PreparedInvalid;
  auto counts = (*embed)->input_and_sealed_recipient_counts();
  if (!counts) return Refusal::PreparedInvalid;
  if (counts->first > std::numeric_limits<std::uint32_t>::max()) return Refusal::Mismatch;
  const bool sealed = (*embed)->sealed.has_value();

  const auto& job = found.immutable;
  const bool matches = job.job_id != Uuid{} && job.workload_id != Uuid{} &&
                       job.runner_digest == runner::embed_serve_runner_digest() &&
                       job.input_digest == input->digest && job.input_size_bytes == input->length &&
                       job.model_digest == (*embed)->model_digest &&
                       job.dimensions == *(*embed)->dimensions &&
                       job.prompt_custody == hub_custody_of(sealed) &&
                       serving_group_valid(found.current.serving_group_id);
  if (!matches) return Refusal::Mismatch;
  return BoundRun{
      ops::EmbeddingBinding{job.job_id, found.current.serving_group_id, (*embed)->model_digest,
                            custody_of(sealed), *(*embed)->dimensions,
                            static_cast<std::uint32_t>(counts->first)},
      found.current.job_state};
}

Resolution bind_group(const ops::PreparedJobGroup& prepared,
                      const protocol::ConsumeOperationJobGroupFound& found) {
  const auto& group = found.immutable;
  const auto shard_count = prepared.shards.size();
  bool matches = group.group_id != Uuid{} && group.workload_id == prepared.workload_id &&
                 group.runner_digest == runner::wasm_batch_runner_digest() &&
                 group.shard_count == shard_count && group.replica_count == 1 &&
                 group.max_attempts == prepared.max_attempts &&
                 group.priority == prepared.priority &&
                 group.target_node_id == prepared.target_node_id;
  std::vector<Uuid> job_ids;
  for (const auto& shard : group.shards) {
    if (!matches) break;
    matches = shard.job_id != Uuid{} && shard.replica_index == 0 &&
              shard.shard_index < shard_count &&
              shard.input_digest == prepared.shards[shard.shard_index].digest &&
              shard.input_size_bytes == prepared.shards[shard.shard_index].size_bytes;
    job_ids.push_back(shard.job_id);
  }
  if (!matches) return Refusal::Mismatch;
  return BoundGroup{ops::JobGroupBinding{group.group_id, group.workload_id, group.shard_count,
                                         std::move(job_ids)},
                    found.current.cancel_requested};
}

}  // namespace

protocol::ConsumeOperationKind hub_kind(ops::OperationKind kind) {
  switch (kind) {
    case ops::OperationKind::JobGroup:
      return protocol::ConsumeOperationKind::JobGroup;
    case ops::OperationKind::LlmRun:
      return protocol::ConsumeOperationKind::LlmRun;
    case ops::OperationKind::Embedding:
      break;
  }
  return protocol::ConsumeOperationKind::Embedding;
}

std::expected<TaskPair, Refusal> expected_task_pair(std::optional<std::string_view> task_type,
                                                    std::optional<std::string_view> basis) {
  if (!task_type && !basis) return TaskPair{};
  if (!task_type || !basis) return std::unexpected(Refusal::PreparedInvalid);
  TaskPair pair;
  if (*task_type == "code") {
    pair.first = ConsumeOperationTaskType::Code;
  } else if (*task_type == "general") {
    pair.first = ConsumeOperationTaskType::General;
  } else {
    return std::unexpected(Refusal::PreparedInvalid);
  }
  if (*basis == "agent-hint") {
    pair.second = ConsumeOperationTaskTypeBasis::AgentHint;
  } else if (*basis == "heuristic") {
    pair.second = ConsumeOperationTaskTypeBasis::Heuristic;
  } else {
    return std::unexpected(Refusal::PreparedInvalid);
  }
  return pair;
}

Resolution bind_resolution(const PreparedOperation& prepared,
                           const ConsumeOperationResolveResponse& answer,
                           const PreparedRequestRules& rules) {
  if (!ops::validate_prepared(prepared, rules)) return Refusal::PreparedInvalid;
  if (answer.schema_version() != protocol::kContractTag ||
      !answer.validate_for(hub_kind(ops::prepared_kind(prepared)))) {
    return Refusal::AnswerInvalid;
  }
  if (std::holds_alternative<protocol::ConsumeOperationNotFound>(answer.answer)) return NotFound{};
  if (const auto* chat = std::get_if<ops::PreparedChatText>(&prepared)) {
    if (const auto* found = std::get_if<protocol::ConsumeOperationLlmRunFound>(&answer.answer)) {
      return bind_chat(*chat, *found);
    }
  } else if (const auto* embed = std::get_if<ops::PreparedEmbedText>(&prepared)) {
    if (const auto* found = std::get_if<protocol::ConsumeOperationEmbeddingFound>(&answer.answer)) {
      return bind_embed(*embed, *found);
    }
  } else if (const auto* group = std::get_if<ops::PreparedJobGroup>(&prepared)) {
    if (const auto* found = std::get_if<protocol::ConsumeOperationJobGroupFound>(&answer.answer)) {
      return bind_group(*group, *found);
    }
  }
  return Refusal::AnswerInvalid;
}

}  // namespace kelvo_agent::app_operation_resolution
