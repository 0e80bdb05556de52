#pragma once

#include <functional>
#include <string_view>

namespace boost::json {
class object;
}  // namespace boost::json

namespace kelvo_agent {

// Where a daemon step reports: one event name and its fields per call.
using Emit = std::function<void(std::string_view event, const boost::json::object& fields)>;

}  // namespace kelvo_agent
