#pragma once

// Replacing the device credential: rotate at the hub, stage locally, activate with the new
// credential, keep the old one as the alternate, commit. Every local write is one custody move,
// so a stop anywhere leaves a record the next attempt finishes or rolls back.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/base/command_error.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"

namespace boost::json {
class object;
}  // namespace boost::json

namespace kelvo_agent_core::client {
class AgentClient;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::credential_rotation {

struct RotationOutcome {
  identity::IdentityRecord committed;
  bool alternate_retained = false;
  bool already_activated = false;
};

// Points of an attempt after which its effect is durable; tests stop a process there.
enum class RotationStep : std::uint8_t {
  RotateAnswered,
  Staged,
  ActivationAnswered,
  AlternateStored,
  Committed,
};

struct RotationContext {
  linux_state::CustodyContext custody = linux_state::CustodyContext::production();
  // Where "credential-alternate-not-retained" goes: the daemon's event sink; none writes the line
  // to standard output.
  std::function<void(std::string_view event, const boost::json::object& fields)> emit;
  std::function<void(RotationStep)> checkpoint;
};

boost::asio::awaitable<std::expected<RotationOutcome, std::string>> rotate_credential_with(
    std::filesystem::path state_path, const kelvo_agent_core::client::AgentClient& client,
    const RotationContext& context);

// With the production custody.
boost::asio::awaitable<std::expected<RotationOutcome, std::string>> rotate_credential_with(
    std::filesystem::path state_path, const kelvo_agent_core::client::AgentClient& client);

// The printed record of `rotate-credential`, keys sorted; never holds a credential.
std::string rotation_record(const RotationOutcome& outcome);

// Environment, client, one attempt; the record goes to standard output when `print` is set.
boost::asio::awaitable<Outcome> rotate_credential_cycle(bool print,
                                                        const RotationContext& context = {});

}  // namespace kelvo_agent::credential_rotation
