#include "agent_core/protocol/bot_records.hpp"

namespace kelvo_support::json {

void Form<kelvo_agent_core::protocol::BotUpdateRequest>::write(
    Writer& w, const kelvo_agent_core::protocol::BotUpdateRequest& in) {
  w.begin_object();
  w.key("schemaVersion");
  w.string(in.schema_version);
  if (in.persona) {
    w.key("persona");
    w.string(*in.persona);
  }
  if (in.brain_model_digest) {
    w.key("brainModelDigest");
    if (*in.brain_model_digest) {
      w.string(**in.brain_model_digest);
    } else {
      w.null();
    }
  }
  if (in.daily_completion_token_budget) {
    w.key("dailyCompletionTokenBudget");
    w.unsigned_integer(*in.daily_completion_token_budget);
  }
  if (in.max_answer_tokens) {
    w.key("maxAnswerTokens");
    w.unsigned_integer(*in.max_answer_tokens);
  }
  w.end_object();
}

}  // namespace kelvo_support::json

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotUsage);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotRecord);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotsResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotRevokeReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotCreateRequest);
