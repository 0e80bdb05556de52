#pragma once

// The connect flow's two routes: an app asks to connect, then polls until the owner decided.
// Neither needs a credential. Internal to the gateway.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "agent/control/control.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

// The connect routes' one refusal table: a row for every code an ask or a pickup is refused with,
// but the app authority's own ("app_operation_..."), which go out as its refusals.
struct ConnectRefusalRow {
  std::string_view code;
  std::uint16_t status;
};
std::span<const ConnectRefusalRow> connect_refusal_rows();
std::optional<std::uint16_t> connect_refusal_status(std::string_view code);

Answer connect_route(std::string_view body, control::ControlState* state);
Answer connect_poll_route(std::string_view body, control::ControlState* state);

// Until the app-operation authority exists, a token is admitted while the registry holds it
// live; the refusal code otherwise.
std::optional<std::string> authority_admits(control::ControlState& state,
                                            const kelvo_support::Uuid& token_id);

}  // namespace kelvo_agent::app_gateway
