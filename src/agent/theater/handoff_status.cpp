#include <boost/json/value.hpp>

#include "agent/theater/handoff_broker.hpp"

namespace kelvo_agent::theater_handoff {

boost::json::object write_status(const OperationStatus& status) {
  boost::json::object out;
  out["schemaVersion"] = kStatusTag;
  out["status"] = status.status;
  if (status.request_id) out["requestId"] = status.request_id->to_string();
  if (status.next_offset) out["nextOffset"] = *status.next_offset;
  if (status.total_bytes) out["totalBytes"] = *status.total_bytes;
  return out;
}

}  // namespace kelvo_agent::theater_handoff
