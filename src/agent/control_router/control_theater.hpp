#pragma once

// The owner's theater hand-off verbs and the refusal of the live-theater verbs, which this
// node does not serve.

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

#include "agent/control/control_request.hpp"

namespace kelvo_agent::control {

class ControlState;

// Nothing when the verb is not one of the theater verbs.
std::optional<boost::json::object> theater_verb(std::string_view verb,
                                                const std::optional<TheaterOwnerBody>& body,
                                                const ControlState& state);

// The verbs of this family, registered with the control router.
struct VerbRow;
std::vector<VerbRow> theater_verb_rows();

}  // namespace kelvo_agent::control
