#include "agent_core/llm_generate_runner.hpp"

#include <algorithm>

namespace kelvo_agent_core::llm_generate_runner {
namespace {

using runner::RunnerError;
using Refusal = std::unexpected<RunnerError>;

constexpr std::string_view kPlacementHintVersion = "kelvo.llm-placement-hint/1";
constexpr std::string_view kPlacementBasis = "planner-heuristic-advisory";
constexpr std::size_t kMaxGroupMembers = 4;

bool lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

bool digest_is_well_formed(std::string_view text) {
  constexpr std::string_view prefix = "sha256:";
  return text.size() == prefix.size() + 64 && text.starts_with(prefix) &&
         lower_hex(text.substr(prefix.size()));
}

bool endpoint_id_is_well_formed(std::string_view text) {
  return text.size() == 64 && lower_hex(text);
}

std::expected<void, RunnerError> validate_llm_binding(const protocol::AssignmentGrant& grant) {
  if (!binding_holds(grant)) return Refusal(RunnerError::LlmBindingInvalid);
  return {};
}

}  // namespace kelvo_agent_core::llm_generate_runner
