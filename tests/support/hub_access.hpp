#pragma once

// The hub access the control doors read: a hub client and a device credential, as the daemon
// hands them over.

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/device_credential.hpp"

namespace kelvo_test {

// `credential` must parse as a device credential.
inline std::shared_ptr<kelvo_agent::control::HubAccessCell> hub_access(
    kelvo_agent_core::client::AgentClient client, const std::string& credential) {
  auto parsed = kelvo_agent_core::protocol::DeviceCredential::parse(credential);
  if (!parsed) throw std::runtime_error("the test credential does not parse");
  return std::make_shared<kelvo_agent::control::HubAccessCell>(
      std::make_shared<const kelvo_agent_core::client::AgentClient>(std::move(client)),
      std::move(*parsed));
}

}  // namespace kelvo_test
