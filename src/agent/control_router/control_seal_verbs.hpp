#pragma once

// The seal, keyring and sealed-file door verbs of the control socket.

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

#include "agent/control/control.hpp"

namespace kelvo_agent::control {

// None when the verb is not one of them.
std::optional<boost::json::object> seal_verb(std::string_view verb, const ControlRequest& request,
                                             ControlState& state);

// The door's view as the status answer shows it.
boost::json::object sealed_door_status(ControlState& state);

// The verbs of this family, registered with the control router.
struct VerbRow;
std::vector<VerbRow> seal_verb_rows();

}  // namespace kelvo_agent::control
