#pragma once

// The heartbeats: the cycle's full one, the light one between cycles and during work, the
// farewell, and the hub's orders their receipts carry. Private to the daemon's sources.

#include <cstdint>

#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent::daemon {

enum class LightBeat {
  Accepted,
  // The hub turned the session's beat away (409).
  Refused,
  // Any other failure: the hub may never have heard it.
  Unavailable,
  // No session, an expired one, or nothing sensed yet.
  NotSent,
};

// The light beat's body; with `farewell` the node is available only until `now`.
Task<LightBeat> heartbeat_light(DaemonRuntime& runtime, const kelvo_support::Timestamp& now,
                                bool farewell);

// Carries out the orders of an accepted beat's receipt, in the receipt's order.
Task<void> apply_hub_relays(DaemonRuntime& runtime, const kelvo_support::Timestamp& now,
                            kelvo_agent_core::protocol::HeartbeatReceipt receipt,
                            std::uint64_t sequence);

}  // namespace kelvo_agent::daemon
