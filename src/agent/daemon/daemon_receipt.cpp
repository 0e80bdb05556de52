#include "agent/daemon/daemon_receipt.hpp"

#include <boost/json/object.hpp>
#include <ostream>

#include "agent/control/control_receipts.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::daemon {

void daemon_receipt(std::string_view event, const boost::json::object& fields, std::ostream& out,
                    control::ReceiptRing* ring) {
  boost::json::object line = fields;
  line["schemaVersion"] = "kelvo.agent-contribution-daemon/1";
  line["event"] = event;
  out << kelvo_support::json::write_sorted(line) << '\n';
  out.flush();
  if (ring != nullptr) ring->record(line);
}

}  // namespace kelvo_agent::daemon
