#include "agent/doors/refusal_status.hpp"

#include <array>

namespace kelvo_agent::app_gateway {
namespace {

constexpr auto kRows = std::to_array<RefusalRow>({
    {"app_connections_disabled", 403},
    {"app_idempotency_key_conflict", 400},
    {"app_idempotency_key_invalid", 400},
    {"app_knowledge_denied", 409},
    {"app_operation_busy", 409},
    {"app_operation_cancelled", 409},
    {"app_operation_commit_uncertain", 503},
    {"app_operation_idempotency_conflict", 409},
    {"app_operation_intent_invalid", 409},
    {"app_operation_invalid", 409},
    {"app_operation_journal_busy", 503},
    {"app_operation_journal_full", 503},
    {"app_operation_journal_unavailable", 503},
    {"app_operation_journal_unwritable", 503},
    {"app_operation_output_unavailable", 409},
    {"app_operation_pool_invalid", 409},
    {"app_operation_prepared_invalid", 409},
    {"app_operation_receipt_invalid", 409},
    {"app_operation_stale", 409},
    {"app_operation_unknown", 404},
    {"app_revocation_pending", 409},
    {"app_scope_missing", 403},
    {"app_state_unavailable", 503},
    {"app_token_revoked", 403},
    {"app_token_unknown", 409},
    {"attestation_pins_busy", 503},
    {"attestation_pins_unreadable", 409},
    {"auto_alias_disabled", 409},
    {"auto_alias_no_eligible_models", 409},
    {"auto_alias_pin_conflict", 409},
    {"collection_not_found", 409, 404},
    {"collection_not_held_here", 409},
    {"collection_not_ready", 409},
    {"collection_not_visible_to_app", 409, 403},
    {"collections_embedders_differ", 409},
    {"collections_empty", 409},
    {"collections_not_on_a_guest_ask", 409, 403},
    {"collections_not_on_the_engine_door", 409, 403},
    {"collections_too_many", 409},
    {"collections_unavailable_on_this_door", 409},
    {"consume_hub_unreachable", 502},
    {"consume_output_digest_mismatch", 409},
    {"consume_output_undecodable", 409},
    {"consume_rate_limited", 409},
    {"consume_unavailable", 503},
    {"daemon_draining", 503},
    {"embed_input_empty", 400},
    {"embed_input_too_long", 400},
    {"embed_inputs_too_many", 400},
    {"embedding_model_ambiguous", 409},
    {"hub_refused_citations", 409},
    {"hub_refused_sealed", 409},
    {"model_is_not_a_chat_model", 409},
    {"model_is_not_an_embedding_model", 409},
    {"model_name_ambiguous", 409},
    {"model_not_registered", 409},
    {"no_embedding_model_installed", 409},
    {"prompt_custody_not_on_the_engine_door", 409},
    {"prompt_custody_unknown", 409},
    {"prompt_too_long_with_collections", 409, 413},
    {"retrieval_embed_refused", 409},
    {"retrieval_shard_unreadable", 409},
    {"sealed_answer_integrity_failed", 409},
    {"sealed_answer_too_large", 409},
    {"sealed_attempt_unknown", 409},
    {"sealed_envelope_failed", 409},
    {"sealed_frame_not_utf8", 409},
    {"sealed_frames_malformed", 409},
    {"sealed_prompt_too_large", 409},
    {"sealed_recipient_unavailable", 409},
    {"sealed_run_identity_conflict", 409},
    {"sealed_run_state_unavailable", 409},
    {"sealed_run_unknown", 409},
    {"sealed_serving_unavailable", 409},
    {"task_type_unknown", 409},
});

}  // namespace

std::span<const RefusalRow> refusal_rows() { return kRows; }

std::optional<RefusalRow> refusal_row(std::string_view code) {
  for (const auto& row : kRows) {
    if (row.code == code) return row;
  }
  return std::nullopt;
}

}  // namespace kelvo_agent::app_gateway
