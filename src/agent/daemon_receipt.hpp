#pragma once

#include <iosfwd>
#include <string_view>

namespace boost::json {
class object;
}  // namespace boost::json

namespace kelvo_agent::daemon {

// One event line "kelvo.agent-contribution-daemon/1": the fields with "schemaVersion" and
// "event" added, keys sorted, on one line.
void daemon_receipt(std::string_view event, const boost::json::object& fields, std::ostream& out);

}  // namespace kelvo_agent::daemon
