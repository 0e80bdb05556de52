// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/bots/bots.hpp"

#include <boost/json.hpp>

#include "agent/consume/consume_inputs.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_refusal.hpp"
#include "agent_core/client/client.hpp"
#include "support/text.hpp"

namespace kelvo_agent::bots {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;

bj::value bot_text_or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

std::optional<std::string> bot_name_given(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const auto trimmed = kelvo_support::text::trim(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool read_body(const std::optional<protocol::RawJson>& raw, std::optional<BotsBody>& out) {
  out.reset();
  if (!raw || raw->compact == "null") return true;
  auto body = kelvo_support::json::read<BotsBody>(raw->compact);
  if (!body) return false;
  out = std::move(*body);
  return true;
}

bj::object bot_json(const protocol::BotRecord& bot, const kelvo_support::Uuid& device_id) {
  bj::value usage = nullptr;
  if (bot.usage) {
    usage = bj::object{{"completionTokensToday", bot.usage->completion_tokens_today},
                       {"completionTokensInFlight", bot.usage->completion_tokens_in_flight},
                       {"spentMicroCredits", bot.usage->spent_micro_credits},
                       {"resetsAt", bot.usage->resets_at}};
  }
  return bj::object{{"botId", bot.bot_id.to_string()},
                    {"name", bot.name},
                    {"persona", bot.persona},
                    {"brainModelDigest", bot_text_or_null(bot.brain_model_digest)},
                    {"dailyCompletionTokenBudget", bot.daily_completion_token_budget},
                    {"maxAnswerTokens", bot.max_answer_tokens},
                    {"hostNodeId", bot.host_node_id.to_string()},
                    {"hostedHere", bot.host_node_id == device_id},
                    {"createdAt", bot.created_at},
                    {"revokedAt", bot_text_or_null(bot.revoked_at)},
                    {"usage", std::move(usage)}};
}

bj::object hub_refusal(const kelvo_agent_core::client::ClientError& error) {
  const auto* rejection = error.rejection();
  const std::string cause = rejection != nullptr ? rejection->code : error.message();
  if (const auto hub = control::hub_refusal_of(error)) {
    return control::hub_refusal_response(*hub, "bots_refused", cause);
  }
  return error_response_with_cause("bots_refused", cause);
}

boost::asio::awaitable<bj::object> respond(
    std::string verb, std::shared_ptr<const contribution::PolicyReading> policy,
    std::optional<BotsBody> body, std::optional<control::HubAccess> hub,
    kelvo_support::Uuid device_id) {
  if (auto granted = consume::agent_access_granted(*policy); !granted) {
    co_return std::move(granted.error());
  }
  if (!hub) {
    co_return error_response_with_cause(
        "bots_unavailable",
        "the daemon has no hub client (not joined, or started without a control-plane URL)");
  }
  const auto& client = hub->client();
  const auto& credential = hub->credential();
  if (verb == "bots-list") {
    auto listed = co_await client.list_bots(credential);
    if (!listed) co_return hub_refusal(listed.error());
    bj::array bots;
    for (const auto& bot : listed->bots) bots.push_back(bot_json(bot, device_id));
    co_return ok_response(
        bj::object{{"deviceId", device_id.to_string()}, {"bots", std::move(bots)}});
  }
  if (verb == "bots-create") {
    if (!body) co_return error_response("bots_create_body_required");
    auto name = bot_name_given(body->name);
    if (!name) {
      co_return error_response_with_cause(
          "bots_name_required",
          "a bot needs a name \xE2\x80\x94 it is what a person types to reach it");
    }
    protocol::BotCreateRequest request;
    request.name = std::move(*name);
    request.persona = body->persona.value_or("");
    request.brain_model_digest = body->brain_model_digest;
    request.daily_completion_token_budget = body->daily_completion_token_budget.value_or(0);
    request.max_answer_tokens = body->max_answer_tokens.value_or(512);
    auto created = co_await client.create_bot(credential, request);
    if (!created) co_return hub_refusal(created.error());
    co_return ok_response(
        bj::object{{"status", created->status}, {"bot", bot_json(created->bot, device_id)}});
  }
  if (verb == "bots-update") {
    if (!body) co_return error_response("bots_update_body_required");
    if (!body->bot_id) co_return error_response("bots_bot_id_required");
    const auto& brain = body->brain_model_digest;
    if (brain && !brain->empty() && !brain->starts_with("sha256:")) {
      co_return error_response_with_cause(
          "bots_brain_malformed",
          "a brain is a registered model's sha256 digest, or empty for the pool's own choice");
    }
    protocol::BotUpdateRequest request;
    request.persona = body->persona;
    if (brain) {
      request.brain_model_digest =
          brain->empty() ? std::optional<std::string>{} : std::optional<std::string>{*brain};
    }
    request.daily_completion_token_budget = body->daily_completion_token_budget;
    request.max_answer_tokens = body->max_answer_tokens;
    const kelvo_support::Uuid bot_id = *body->bot_id;
    auto updated = co_await client.update_bot(credential, bot_id, request);
    if (!updated) co_return hub_refusal(updated.error());
    co_return ok_response(
        bj::object{{"status", updated->status}, {"bot", bot_json(updated->bot, device_id)}});
  }
  if (verb == "bots-revoke") {
    if (!body || !body->bot_id) co_return error_response("bots_bot_id_required");
    const kelvo_support::Uuid bot_id = *body->bot_id;
    auto revoked = co_await client.revoke_bot(credential, bot_id);
    if (!revoked) co_return hub_refusal(revoked.error());
    co_return ok_response(
        bj::object{{"status", revoked->status}, {"botId", revoked->bot_id.to_string()}});
  }
  co_return error_response("unknown_verb");
}

}  // namespace kelvo_agent::bots

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::bots::BotsBody);
