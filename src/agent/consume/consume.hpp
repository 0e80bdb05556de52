#pragma once

// The consume door of the control socket: every verb beginning with "consume-" enters here,
// passes the agent-access gate and the hub-client check, and gets exactly one answer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/consume/consume_body.hpp"
#include "agent/control/hub_access.hpp"

namespace kelvo_agent::control {
class ControlState;
struct ControlRequest;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

// What a consume verb spends the pool through: the daemon's hub access (each request takes the
// credential current when it begins) and its control state.
struct ConsumeContext {
  std::shared_ptr<control::HubAccessCell> hub;
  std::shared_ptr<control::ControlState> state;
};

// Never fails: success and refusal are both answers.
boost::asio::awaitable<boost::json::object> respond(std::string verb,
                                                    std::filesystem::path policy_path,
                                                    std::optional<ConsumeBody> body,
                                                    std::optional<ConsumeContext> context);

}  // namespace kelvo_agent::consume
