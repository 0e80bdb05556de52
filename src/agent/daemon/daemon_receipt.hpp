#pragma once

#include <iosfwd>
#include <string_view>

namespace boost::json {
class object;
}  // namespace boost::json

namespace kelvo_agent::control {
class ReceiptRing;
}  // namespace kelvo_agent::control

namespace kelvo_agent::daemon {

// One event line "kelvo.agent-contribution-daemon/1": the fields with "schemaVersion" and
// "event" added, keys sorted, on one line. The daemon also keeps the record in its ring.
void daemon_receipt(std::string_view event, const boost::json::object& fields, std::ostream& out,
                    control::ReceiptRing* ring = nullptr);

}  // namespace kelvo_agent::daemon
