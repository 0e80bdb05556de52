#pragma once

// The bots verbs of the control socket: the owner's bots as the hub keeps them, listed,
// created, updated and revoked behind the agent-access switch. The node keeps no bot state.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/control/hub_access.hpp"
#include "agent/host/contribution.hpp"
#include "agent_core/protocol/bot_records.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::bots {

// The "bots" body; a key that is null is not given.
struct BotsBody {
  std::optional<kelvo_support::Uuid> bot_id;
  std::optional<std::string> name;
  std::optional<std::string> persona;
  std::optional<std::string> brain_model_digest;
  std::optional<std::uint64_t> daily_completion_token_budget;
  std::optional<std::uint32_t> max_answer_tokens;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotsBody;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>("BotsBody", UnknownKeys::Refuse, optional("botId", &R::bot_id, kOmit),
                     optional("name", &R::name, kOmit), optional("persona", &R::persona, kOmit),
                     optional("brainModelDigest", &R::brain_model_digest, kOmit),
                     optional("dailyCompletionTokenBudget", &R::daily_completion_token_budget,
                              kOmit),
                     optional("maxAnswerTokens", &R::max_answer_tokens, kOmit));
  }
};

// A control request's raw "bots" body read as a BotsBody; false when it does not read.
bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<BotsBody>& out);

boost::json::object bot_json(const kelvo_agent_core::protocol::BotRecord& bot,
                             const kelvo_support::Uuid& device_id);
boost::json::object hub_refusal(const kelvo_agent_core::client::ClientError& error);

// `policy` is the owner's policy as read for this request.
boost::asio::awaitable<boost::json::object> respond(
    std::string verb, std::shared_ptr<const contribution::PolicyReading> policy,
    std::optional<BotsBody> body, std::optional<control::HubAccess> hub,
    kelvo_support::Uuid device_id);

}  // namespace kelvo_agent::bots

KELVO_JSON_EXTERN_RECORD(kelvo_agent::bots::BotsBody);
