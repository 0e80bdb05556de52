#pragma once

// Taking a rotated or swapped identity into the running daemon, and the retained alternate the
// session falls back to. Private to the daemon's sources.

#include <optional>
#include <string>

#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent::daemon {

// Nothing changes unless the credential, its expiry and the hand-off all take.
std::expected<void, std::string> adopt_identity(DaemonRuntime& runtime,
                                                const identity::IdentityRecord& record);

// The alternate to try after the hub refused the active credential; records what custody holds.
Task<std::optional<credential_lifecycle::AlternateCredential>> fallback_alternate(
    DaemonRuntime& runtime, const credential_lifecycle::HubFailure& failure,
    const kelvo_support::Timestamp& now);

// The alternate the hub just accepted becomes the credential in use; custody follows in the
// background.
void swap_to_alternate(DaemonRuntime& runtime,
                       const credential_lifecycle::AlternateCredential& alternate,
                       kelvo_agent_core::protocol::DeviceCredential credential);

}  // namespace kelvo_agent::daemon
