#include "agent_core/runners/collection_embed_runner.hpp"

#include "agent_core/runners/llm_generate_runner.hpp"

namespace kelvo_agent_core::collection_embed_runner {
namespace {

// The chunker module is bounded like any WebAssembly module.
constexpr std::uint64_t kChunkerMaxBytes = 16'777'216;

bool binding_holds(const protocol::AssignmentGrant& grant) {
  using llm_generate_runner::digest_is_well_formed;
  if (!grant.wasm_module_digest || !grant.wasm_module_size_bytes ||
      !digest_is_well_formed(*grant.wasm_module_digest) || *grant.wasm_module_size_bytes == 0 ||
      *grant.wasm_module_size_bytes > kChunkerMaxBytes) {
    return false;
  }
  if (!grant.llm_model_digest || !grant.llm_model_size_bytes ||
      !digest_is_well_formed(*grant.llm_model_digest) || *grant.llm_model_size_bytes == 0 ||
      *grant.llm_model_size_bytes > llm_generate_runner::LLM_MODEL_MAX_BYTES) {
    return false;
  }
  if (grant.llm_model_kind != COLLECTION_EMBED_MODEL_KIND) return false;
  if (grant.serving_group || grant.llm_engine_model || grant.llm_placement_hint ||
      grant.native_spec_digest || grant.native_spec_size_bytes) {
    return false;
  }
  if (grant.policy.network_access != protocol::NetworkAccessClass::LoopbackPreview) return false;
  return grant.input_size_bytes >= 1 && grant.input_size_bytes <= COLLECTION_SHARD_SPEC_MAX_BYTES;
}

}  // namespace

std::string not_an_embedder_sentence(std::string_view kind) {
  std::string sentence = "that model is a ";
  sentence += kind;
  sentence += " model, not one that embeds";
  return sentence;
}

std::expected<void, runner::RunnerError> validate_collection_binding(
    const protocol::AssignmentGrant& grant) {
  if (!binding_holds(grant)) return std::unexpected(runner::RunnerError::CollectionBindingInvalid);
  return {};
}

}  // namespace kelvo_agent_core::collection_embed_runner
