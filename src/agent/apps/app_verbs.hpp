#pragma once

// The owner's decisions on app connections, over the control socket: approve or deny a connect
// ask, revoke a credential, forget a revoked presented key.

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

#include "agent/control/control.hpp"

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::apps {

// The "requestId" of the request's "app" body as a UUID; none when absent or malformed.
std::optional<kelvo_support::Uuid> app_request_id(const control::ControlRequest& request);

// The answer of an app verb this build serves; none for any other verb.
std::optional<boost::json::object> respond(std::string_view verb,
                                           const control::ControlRequest& request,
                                           control::ControlState& state);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::apps
