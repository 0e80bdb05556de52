#pragma once

// The gateway's own chat for connected apps: one prompt for a model named by digest, started as
// an app operation, then read slice by slice by the app's own polls. Native shapes only.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/apps/apps.hpp"
#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::app_gateway {

// The start route's body, read as a closed record.
struct ChatBody {
  std::optional<std::string> idempotency_key;
  std::string model_digest;
  std::string prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> temperature_milli;
  std::optional<std::string> prompt_custody;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ChatBody;
    return record<R>("ChatBody", UnknownKeys::Refuse,
                     optional("idempotencyKey", &R::idempotency_key, WhenNone::Null),
                     required("modelDigest", &R::model_digest), required("prompt", &R::prompt),
                     optional("maxTokens", &R::max_tokens, WhenNone::Null),
                     optional("temperatureMilli", &R::temperature_milli, WhenNone::Null),
                     optional("promptCustody", &R::prompt_custody, WhenNone::Null));
  }
};

// One poll's answer, before the ok body wraps it.
boost::json::object chat_poll_json(
    const kelvo_agent_core::protocol::ConsumeLlmRunStatusResponse& status,
    const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice);

// The first "after=" pair of the query holding a decimal unsigned number; 0 without one.
std::uint64_t after_offset(const std::optional<std::string>& query);

// POST /v1/app/llm/chat, for an app already authorized for "llm".
boost::asio::awaitable<Answer> native_chat_start(const RequestHead& head, BodySource& body,
                                                 const daemon::AppGatewayContext& context,
                                                 const apps::AuthedApp& app);

// GET /v1/app/llm/chat/{jobId}: one status read and one slice, no waiting.
boost::asio::awaitable<Answer> native_chat_poll(const RequestHead& head,
                                                const daemon::AppGatewayContext& context,
                                                const apps::AuthedApp& app,
                                                std::string_view job_text);

}  // namespace kelvo_agent::app_gateway
