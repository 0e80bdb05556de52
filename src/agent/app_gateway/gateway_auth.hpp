#pragma once

// Who is calling: every route that works for an app first ties the request to a credential of
// the app registry. Internal to the gateway.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/app_gateway/gateway_files.hpp"
#include "agent/apps/apps.hpp"
#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

inline constexpr std::string_view kOpenAiClient = "OpenAI-compatible client";
inline constexpr std::string_view kAnthropicClient = "Anthropic-compatible client";

using Authorized = std::variant<apps::AuthedApp, Refusal>;

bool has_scope(const apps::AuthedApp& app, std::string_view scope);

// From the policy copy the request's start refreshed; no file work.
std::optional<Refusal> app_connections_granted(const daemon::AppGatewayContext& context);

// The caller checks. The registry reads its pepper file at every check, so each runs on the
// files executor; `head` and `context` must outlive the wait.
boost::asio::awaitable<Authorized> authorize(const RequestHead& head,
                                             const daemon::AppGatewayContext& context,
                                             std::string_view scope);
boost::asio::awaitable<Authorized> theater_app(const RequestHead& head,
                                               const daemon::AppGatewayContext& context);
// The operation routes: a minted token, or a presented key the owner allowed, as a bearer or
// in "x-api-key".
boost::asio::awaitable<Authorized> operation_caller(const RequestHead& head,
                                                    const daemon::AppGatewayContext& context);
boost::asio::awaitable<Authorized> authorize_llm_bearer(const RequestHead& head,
                                                        const daemon::AppGatewayContext& context,
                                                        std::string_view client_label);

std::variant<std::optional<std::string>, Refusal> caller_key(
    const std::optional<std::string>& header_key, const std::optional<std::string>& body_key);
std::string presented_hint(std::string_view key);

}  // namespace kelvo_agent::app_gateway
