#pragma once

// What every consumption operation spends the pool through.

#include <boost/json/fwd.hpp>
#include <memory>
#include <string_view>

namespace kelvo_agent::control {
class ControlState;
class HubAccessCell;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

// The daemon's hub access (each request takes the credential current when it begins) and its
// control state; without the state no sealed run can be prepared or opened.
struct ConsumeContext {
  std::shared_ptr<control::HubAccessCell> hub;
  std::shared_ptr<control::ControlState> state;
};

// One daemon event line, into the state's ring of receipts when there is a state.
void consume_event(const ConsumeContext& context, std::string_view event,
                   const boost::json::object& fields);

}  // namespace kelvo_agent::consume
