#pragma once

// The entries of the control state's local request queues, and the status rendering of the pool
// engine models. Nothing in the control state reads an entry's fields: entries are queued whole
// for the component that seals and sends them.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/heartbeat_receipt.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {

// A device message waiting to be sealed and sent.
struct PendingSend {
  std::string text;
  std::vector<kelvo_support::Uuid> attachments;
  std::optional<std::string> sender_handle;
  std::optional<std::string> recipient_handle;
  kelvo_support::Uuid thread_id;
  kelvo_support::Uuid recipient_device_id;
  // Compact JSON routing note for the sealed body; no local verb sets it.
  std::optional<std::string> routing;
  // Set when the Telegram bridge is the sender rather than a local door.
  bool from_bridge = false;

  friend bool operator==(const PendingSend&, const PendingSend&) = default;
};

// A call to a remote pool tool, and the result of a call this node served, as the tool door
// shapes them.
struct ToolCallBody {
  boost::json::object body;

  friend bool operator==(const ToolCallBody&, const ToolCallBody&) = default;
};
struct ToolResultBody {
  boost::json::object body;

  friend bool operator==(const ToolResultBody&, const ToolResultBody&) = default;
};

// {"nodeId", "offeredAt", "models"} per entry, in list order.
boost::json::array pool_engine_models_json(
    const std::vector<kelvo_agent_core::protocol::NodeEngineModels>& entries);

}  // namespace kelvo_agent::control
