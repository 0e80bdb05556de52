#pragma once

// The closed shape of the provider requests that the key broker is willing to send, and the
// text shapes of the model and request ids that it takes from provider answers. Pure checks.

#include <boost/json/fwd.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace kelvo_agent::key_broker {

// A refusal code beginning "provider_request_".
using ShapeCode = std::string_view;
using ShapeCheck = std::expected<void, ShapeCode>;

// The model id when the request is inside the shape; the first failing step's code otherwise.
std::expected<std::string, ShapeCode> check_request_shape(const boost::json::object& request);

// Each takes the member's value, or null when the member is absent.
ShapeCheck check_messages(const boost::json::value* messages);
ShapeCheck check_effort(const boost::json::value* output_config);
ShapeCheck check_thinking(const boost::json::value* thinking);
ShapeCheck check_tool_choice(const boost::json::value* tool_choice);
ShapeCheck check_tools(const boost::json::value* tools);

bool model_id_shape(std::string_view text);
bool request_id_shape(std::string_view text);

// The connection test's request for `model`.
boost::json::object test_ping_body(std::string_view model);

}  // namespace kelvo_agent::key_broker
