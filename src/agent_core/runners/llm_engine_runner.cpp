#include "agent_core/runners/llm_engine_runner.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/hex.hpp"

namespace kelvo_agent_core::llm_engine_runner {
namespace {

using Refusal = std::unexpected<runner::RunnerError>;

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

bool turns_hold(const std::vector<EnginePromptMessage>& messages) {
  if (messages.empty() || messages.size() > LLM_ENGINE_MESSAGES_MAX) return false;
  std::size_t content_bytes = 0;
  for (const auto& message : messages) {
    if (message.content.empty() ||
        std::ranges::find(ENGINE_PROMPT_ROLES, message.role) == ENGINE_PROMPT_ROLES.end()) {
      return false;
    }
    content_bytes += message.content.size();
  }
  // The turns together are bounded like one prompt, though the document has room for more.
  return content_bytes <= llm_generate_runner::LLM_PROMPT_MAX_BYTES;
}

}  // namespace

std::vector<EnginePromptMessage> EnginePromptRequest::turns() const {
  if (messages && !messages->empty()) return *messages;
  return {EnginePromptMessage{"user", prompt}};
}

std::expected<EnginePromptRequest, runner::RunnerError> parse_engine_prompt_request(
    std::string_view bytes) {
  if (bytes.empty() || bytes.size() > LLM_ENGINE_PROMPT_MAX_BYTES) {
    return Refusal(runner::RunnerError::EngineBindingInvalid);
  }
  auto request = kelvo_support::json::read<EnginePromptRequest>(bytes);
  if (!request ||
      !llm_generate_runner::prompt_fields_hold(request->schema_version, request->prompt,
                                               request->max_tokens, request->temperature_milli) ||
      (request->messages && !turns_hold(*request->messages))) {
    return Refusal(runner::RunnerError::EngineBindingInvalid);
  }
  return std::move(*request);
}

bool engine_digest_is_well_formed(std::string_view text) {
  return text.size() >= 12 && text.size() <= 128 && kelvo_support::hex::is_lower_hex(text);
}

std::expected<void, runner::RunnerError> validate_engine_binding(
    const protocol::AssignmentGrant& grant) {
  if (!binding_holds(grant)) return Refusal(runner::RunnerError::EngineBindingInvalid);
  return {};
}

}  // namespace kelvo_agent_core::llm_engine_runner
