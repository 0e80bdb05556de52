#pragma once

// The tool routes: a local app that offers tools waits for the calls pool callers make on them
// and posts each call's answer. Internal to the gateway.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/doors/doors.hpp"

namespace kelvo_agent::app_gateway {

// The first "wait=N" piece of the query, held to 1..20 seconds; 20 without one.
std::chrono::seconds tool_poll_wait(const std::optional<std::string>& query);

// GET /v1/app/tools/calls: answers at once when calls or withdrawn ids wait, else when one comes
// or the wait ends.
boost::asio::awaitable<Answer> tool_calls_route(const RequestHead& head,
                                                const daemon::AppGatewayContext& context);
// POST /v1/app/tools/offer: the app's tools, under the name the registry holds for it.
boost::asio::awaitable<Answer> tool_offer_route(const RequestHead& head, BodySource& body,
                                               const daemon::AppGatewayContext& context);
// POST /v1/app/tools/calls/{callId}/result.
boost::asio::awaitable<Answer> tool_result_route(const RequestHead& head, BodySource& body,
                                                 const daemon::AppGatewayContext& context,
                                                 std::string_view call_id);

}  // namespace kelvo_agent::app_gateway
