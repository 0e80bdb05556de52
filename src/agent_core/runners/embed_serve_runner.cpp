#include "agent_core/runners/embed_serve_runner.hpp"

#include <algorithm>
#include <utility>

#include "agent_core/runners/llm_generate_runner.hpp"

namespace kelvo_agent_core::embed_serve_runner {
namespace {

using Refusal = std::unexpected<runner::RunnerError>;

bool binding_holds(const protocol::AssignmentGrant& grant) {
  using llm_generate_runner::LLM_MODEL_MAX_BYTES;
  if (!grant.llm_model_digest || !grant.llm_model_size_bytes ||
      !llm_generate_runner::digest_is_well_formed(*grant.llm_model_digest) ||
      *grant.llm_model_size_bytes == 0 || *grant.llm_model_size_bytes > LLM_MODEL_MAX_BYTES) {
    return false;
  }
  // An absent kind means a chat model, which does not embed.
  if (grant.llm_model_kind != EMBED_SERVE_MODEL_KIND) return false;
  // An embedder is never split across machines.
  if (!grant.serving_group) return false;
  const auto& group = *grant.serving_group;
  if (group.members.size() != 1 || group.member_index != 0 ||
      group.role != protocol::ServingRole::Coordinator) {
    return false;
  }
  const auto& member = group.members.front();
  if (member.member_index != 0 ||
      !llm_generate_runner::endpoint_id_is_well_formed(member.endpoint_id) ||
      member.layer_start != 0 || member.layer_end == 0) {
    return false;
  }
  if (grant.llm_placement_hint || grant.llm_engine_model || grant.wasm_module_digest ||
      grant.wasm_module_size_bytes || grant.native_spec_digest || grant.native_spec_size_bytes) {
    return false;
  }
  if (grant.policy.network_access != protocol::NetworkAccessClass::LoopbackPreview) return false;
  return grant.input_size_bytes >= 1 && grant.input_size_bytes <= EMBED_REQUEST_MAX_BYTES;
}

// Lengths are in bytes of the UTF-8 text, not in characters.
bool input_holds(const std::string& input) {
  return !input.empty() && input.size() <= EMBED_INPUT_MAX_BYTES;
}

}  // namespace

std::expected<EmbedRequest, runner::RunnerError> parse_embed_request(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > EMBED_REQUEST_MAX_BYTES) {
    return Refusal(runner::RunnerError::EmbedServeBindingInvalid);
  }
  auto request = kelvo_support::json::read<EmbedRequest>(bytes);
  if (!request || request->schema_version != EMBED_REQUEST_VERSION || request->inputs.empty() ||
      request->inputs.size() > EMBED_INPUTS_MAX ||
      !std::ranges::all_of(request->inputs, input_holds)) {
    return Refusal(runner::RunnerError::EmbedServeBindingInvalid);
  }
  return std::move(*request);
}

std::expected<void, runner::RunnerError> validate_embed_serve_binding(
    const protocol::AssignmentGrant& grant) {
  if (!binding_holds(grant)) return Refusal(runner::RunnerError::EmbedServeBindingInvalid);
  return {};
}

}  // namespace kelvo_agent_core::embed_serve_runner
