#include "agent_core/runners/llm_generate_runner.hpp"

#include <utility>

#include "support/digest.hpp"
#include "support/hex.hpp"

namespace kelvo_agent_core::llm_generate_runner {
namespace {

using runner::RunnerError;
using Refusal = std::unexpected<RunnerError>;

constexpr std::string_view kPlacementHintVersion = "kelvo.llm-placement-hint/1";
constexpr std::string_view kPlacementBasis = "planner-heuristic-advisory";
constexpr std::size_t kMaxGroupMembers = 4;

bool binding_holds(const protocol::AssignmentGrant& grant) {
  if (!grant.llm_model_digest || !grant.llm_model_size_bytes) return false;
  if (!digest_is_well_formed(*grant.llm_model_digest)) return false;
  if (*grant.llm_model_size_bytes == 0 || *grant.llm_model_size_bytes > LLM_MODEL_MAX_BYTES) {
    return false;
  }
  if (grant.llm_model_kind && *grant.llm_model_kind != "chat") return false;
  if (!grant.serving_group) return false;
  const auto& group = *grant.serving_group;
  if (group.members.empty() || group.members.size() > kMaxGroupMembers) return false;
  if (group.member_index >= group.members.size()) return false;
  const auto expected_role =
      group.member_index == 0 ? protocol::ServingRole::Coordinator : protocol::ServingRole::Worker;
  if (group.role != expected_role) return false;
  std::uint32_t next_start = 0;
  for (std::size_t position = 0; position < group.members.size(); ++position) {
    const auto& member = group.members[position];
    if (member.member_index != position || !endpoint_id_is_well_formed(member.endpoint_id) ||
        member.layer_start != next_start || member.layer_end <= member.layer_start) {
      return false;
    }
    next_start = member.layer_end;
  }
  if (grant.policy.network_access != protocol::NetworkAccessClass::LoopbackPreview) return false;
  if (grant.llm_placement_hint) {
    const auto& hint = *grant.llm_placement_hint;
    const auto& own = group.members[group.member_index];
    const std::uint32_t own_layers = own.layer_end - own.layer_start;
    if (group.role != protocol::ServingRole::Coordinator ||
        hint.schema_version != kPlacementHintVersion || hint.basis != kPlacementBasis ||
        hint.cpu_moe_layers > own_layers || (hint.gpu_layers && *hint.gpu_layers > own_layers) ||
        hint.threads == 0 || hint.threads > LLM_PLACEMENT_HINT_MAX_THREADS) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<LlmPromptRequest, RunnerError> parse_prompt_request(std::string_view bytes) {
  // The size decides before any parsing, so an oversized artifact costs nothing to refuse.
  if (bytes.empty() || bytes.size() > LLM_PROMPT_MAX_BYTES) {
    return Refusal(RunnerError::LlmBindingInvalid);
  }
  auto request = kelvo_support::json::read<LlmPromptRequest>(bytes);
  if (!request || !prompt_fields_hold(request->schema_version, request->prompt, request->max_tokens,
                                      request->temperature_milli)) {
    return Refusal(RunnerError::LlmBindingInvalid);
  }
  return std::move(*request);
}

bool prompt_fields_hold(std::string_view schema_version, std::string_view prompt,
                        std::uint32_t max_tokens, std::uint32_t temperature_milli) {
  return schema_version == LLM_PROMPT_VERSION && !prompt.empty() &&
         prompt.size() <= LLM_PROMPT_MAX_BYTES && max_tokens >= 1 &&
         max_tokens <= LLM_MAX_TOKENS_BOUND && temperature_milli <= LLM_TEMPERATURE_MILLI_MAX;
}

bool digest_is_well_formed(std::string_view text) {
  return kelvo_support::is_sha256_digest_text(text);
}

bool endpoint_id_is_well_formed(std::string_view text) {
  return text.size() == 64 && kelvo_support::hex::is_lower_hex(text);
}

std::expected<void, RunnerError> validate_llm_binding(const protocol::AssignmentGrant& grant) {
  if (!binding_holds(grant)) return Refusal(RunnerError::LlmBindingInvalid);
  return {};
}

}  // namespace kelvo_agent_core::llm_generate_runner
