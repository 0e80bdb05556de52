#include "agent/control/hub_access.hpp"

namespace kelvo_agent::control {

HubAccessCell::HubAccessCell(std::shared_ptr<const kelvo_agent_core::client::AgentClient> client,
                             kelvo_agent_core::protocol::DeviceCredential credential)
    : client_(std::move(client)), credential_(std::move(credential)) {}

void HubAccessCell::set_credential(kelvo_agent_core::protocol::DeviceCredential credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
}

HubAccess HubAccessCell::current() const {
  std::lock_guard lock(mutex_);
  return HubAccess(client_, credential_.clone());
}

std::optional<HubAccess> current_access(const std::shared_ptr<HubAccessCell>& cell) {
  if (!cell) return std::nullopt;
  return cell->current();
}

}  // namespace kelvo_agent::control
