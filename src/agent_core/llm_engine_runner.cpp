#include "agent_core/llm_engine_runner.hpp"

#include <algorithm>
#include <array>

namespace kelvo_agent_core::llm_engine_runner {
namespace {

constexpr std::array<std::string_view, 2> kEngineClasses{"ollama", "lm-studio"};

bool binding_holds(const protocol::AssignmentGrant& grant) {
  if (!grant.llm_engine_model) return false;
  const auto& model = *grant.llm_engine_model;
  if (std::ranges::find(kEngineClasses, model.engine) == kEngineClasses.end()) return false;
  if (model.key.empty() || model.key.size() > ENGINE_MODEL_KEY_MAX) return false;
  if (model.engine_digest && !engine_digest_is_well_formed(*model.engine_digest)) return false;
  // Beside a pool model binding neither binding can be trusted.
  if (grant.llm_model_digest || grant.llm_model_size_bytes || grant.llm_model_lan_blob_hint ||
      grant.serving_group || grant.llm_placement_hint || grant.llm_model_kind ||
      grant.lan_blob_hint) {
    return false;
  }
  return grant.policy.network_access == protocol::NetworkAccessClass::LoopbackPreview;
}

}  // namespace

bool engine_digest_is_well_formed(std::string_view text) {
  return text.size() >= 12 && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::expected<void, runner::RunnerError> validate_engine_binding(
    const protocol::AssignmentGrant& grant) {
  if (!binding_holds(grant)) return std::unexpected(runner::RunnerError::EngineBindingInvalid);
  return {};
}

}  // namespace kelvo_agent_core::llm_engine_runner
