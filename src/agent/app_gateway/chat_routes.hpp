#pragma once

// The compatible chat routes of the gateway: POST /v1/chat/completions and POST /v1/messages,
// each an app operation reserved under the request's idempotency key, started at the hub and
// answered by a long poll or an event stream; and the look-ups of such a chat by its job id.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/apps/apps.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

boost::asio::awaitable<Answer> openai_chat_completions_with_attribution(
    const RequestHead& head, BodySource& body, const daemon::AppGatewayContext& context,
    const apps::AuthedApp& app);

// The engine door's POST /v1/chat/completions: no caller identity, so no attribution and no
// journal; every ask sealed; a drain ends its waits without a place to resume from.
boost::asio::awaitable<Answer> openai_chat_completions(const RequestHead& head, BodySource& body,
                                                       const daemon::EngineDoorContext& door);

boost::asio::awaitable<Answer> anthropic_messages(const RequestHead& head, BodySource& body,
                                                  const daemon::AppGatewayContext& context,
                                                  const apps::AuthedApp& app);

// GET /v1/chat/completions/{jobId} and GET /v1/messages/{jobId}: one look, no waiting.
boost::asio::awaitable<Answer> chat_resume(const apps::AuthedApp& app, std::string_view job_id,
                                           const daemon::AppGatewayContext& context,
                                           Flavour flavour);

}  // namespace kelvo_agent::app_gateway
