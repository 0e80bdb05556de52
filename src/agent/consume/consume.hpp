#pragma once

// The consume door of the control socket: every verb beginning with "consume-" enters here,
// passes the agent-access gate and the hub-client check, and gets exactly one answer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/consume/consume_context.hpp"
#include "agent/control/consume_body.hpp"
#include "agent/control/hub_access.hpp"

namespace kelvo_agent::control {
class ControlState;
struct ControlRequest;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

// Never fails: success and refusal are both answers. `policy` is the owner's policy as read for
// this request.
boost::asio::awaitable<boost::json::object> respond(
    std::string verb, std::shared_ptr<const contribution::PolicyReading> policy,
    std::optional<ConsumeBody> body, std::optional<ConsumeContext> context);

}  // namespace kelvo_agent::consume
