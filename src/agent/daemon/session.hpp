#pragma once

// The hub session the cycle keeps, and the hub view the control socket shows. Private to the
// daemon's sources.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::daemon {

inline constexpr std::uint64_t kSessionMarginSeconds = 120;

// A failed hub exchange as the link and the backoff see it.
struct SessionFailure {
  credential_lifecycle::HubFailure link;
  std::optional<std::uint64_t> retry_after_seconds;  // rate limits only
};

SessionFailure session_failure_of(const kelvo_agent_core::client::ClientError& error);

// The wait after a failed opening; none for a transport failure, which retries next cycle.
std::optional<std::uint64_t> session_retry_delay(const SessionFailure& failure,
                                                 std::uint64_t cycle_seconds,
                                                 std::uint64_t previous_backoff_seconds);

Task<std::expected<void, CommandError>> adopt_session(
    DaemonRuntime& runtime, kelvo_agent_core::protocol::AgentSession session,
    const kelvo_support::Timestamp& now);
std::expected<void, CommandError> drop_session(DaemonRuntime& runtime);
// Records the failure, chooses the next attempt and reports it; always false.
Task<bool> session_refused(DaemonRuntime& runtime, const SessionFailure& failure,
                           std::string message, const kelvo_support::Timestamp& now);

// Reads the personal pool file: for a caller off the io threads.
void publish_hub_view(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);
// The same on the blocking pool, for the cycle and the drain.
Task<void> publish_hub_view_on_pool(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);

}  // namespace kelvo_agent::daemon
