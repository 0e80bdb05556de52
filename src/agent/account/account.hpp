#pragma once

// The account door: the control verbs that link the node to an owner's account at the hub, and
// the start-up refresh of the account view in the control state.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>

#include "agent/control/hub_access.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent_core::protocol {
struct AgentAccountStatusResponse;
}  // namespace kelvo_agent_core::protocol

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::account {

inline constexpr std::string_view kNoHubClientCause =
    "the daemon has no hub client (not joined, or started without a control-plane URL)";

// The account clause of the identity view, members in byte order.
boost::json::object identity_clause(
    const kelvo_agent_core::protocol::AgentAccountStatusResponse& status);

// The control refusal for a failed hub call of an account verb.
boost::json::object refusal(const kelvo_agent_core::client::ClientError& error);

// Answers a verb beginning with "account-"; every problem is a refusal answer.
boost::asio::awaitable<boost::json::object> respond(std::string verb,
                                                    std::shared_ptr<control::ControlState> state,
                                                    std::optional<control::HubAccess> hub);

// One account-status call; its clause, or {"available": false}, goes to the control state.
boost::asio::awaitable<void> refresh_identity(control::HubAccess hub,
                                              std::shared_ptr<control::ControlState> state);

}  // namespace kelvo_agent::account
