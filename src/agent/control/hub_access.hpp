#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "agent_core/protocol/device_credential.hpp"

namespace kelvo_agent_core::client {
class AgentClient;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::control {

// The daemon's hub client with the node's credential, for one request.
class HubAccess {
 public:
  HubAccess(std::shared_ptr<const kelvo_agent_core::client::AgentClient> client,
            kelvo_agent_core::protocol::DeviceCredential credential)
      : client_(std::move(client)), credential_(std::move(credential)) {}

  const kelvo_agent_core::client::AgentClient& client() const { return *client_; }
  const kelvo_agent_core::protocol::DeviceCredential& credential() const { return credential_; }

 private:
  std::shared_ptr<const kelvo_agent_core::client::AgentClient> client_;
  kelvo_agent_core::protocol::DeviceCredential credential_;
};

// Where the control doors find the hub. The daemon swaps the credential after a rotation, so
// each request takes the one that is current when it starts.
class HubAccessCell {
 public:
  HubAccessCell(std::shared_ptr<const kelvo_agent_core::client::AgentClient> client,
                kelvo_agent_core::protocol::DeviceCredential credential);

  void set_credential(kelvo_agent_core::protocol::DeviceCredential credential);
  HubAccess current() const;

 private:
  std::shared_ptr<const kelvo_agent_core::client::AgentClient> client_;
  mutable std::mutex mutex_;
  kelvo_agent_core::protocol::DeviceCredential credential_;
};

// The access of one request: none when the daemon holds no hub client.
std::optional<HubAccess> current_access(const std::shared_ptr<HubAccessCell>& cell);

}  // namespace kelvo_agent::control
