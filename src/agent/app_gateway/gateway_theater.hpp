#pragma once

// The gateway's Theater routes: what the owner's Theater policy switches on, and the app's half
// of a media hand-off, forwarded to the broker the viewer gateway installed. Each route checks
// its caller itself. Internal to the gateway.

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>
#include <variant>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/apps/apps.hpp"
#include "agent/doors/doors.hpp"

namespace kelvo_agent::app_gateway {

inline constexpr std::string_view kCapabilitiesTag = "kelvo.theater-capabilities/1";

// The scope-less app check, then both "jobs" and "llm": the capability and media routes.
boost::asio::awaitable<std::variant<apps::AuthedApp, Refusal>> theater_capabilities_app(
    const RequestHead& head, const daemon::AppGatewayContext& context);

// A permission store's error code as the capabilities route answers it.
Refusal theater_policy_refusal(std::string_view code);

boost::asio::awaitable<Answer> theater_capabilities_route(const RequestHead& head,
                                                          const daemon::AppGatewayContext& context);
boost::asio::awaitable<Answer> theater_media_route(const RequestHead& head,
                                                   const daemon::AppGatewayContext& context);

// Every route below /v1/app/theater/handoff; `rest` are the segments after "handoff".
boost::asio::awaitable<Answer> theater_route(const RequestHead& head, BodySource& body,
                                             const daemon::AppGatewayContext& context,
                                             std::span<const std::string_view> rest);

}  // namespace kelvo_agent::app_gateway
