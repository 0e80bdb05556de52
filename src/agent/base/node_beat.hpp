#pragma once

// The heartbeat every sender of this node builds: the daemon's cycle and light beats and the
// one-shot commands' single beat differ only in the window and the daemon's optional keys.

#include <cstdint>

#include "agent_core/protocol/heartbeat.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent {

// How long a daemon beat keeps an eligible node available.
inline constexpr std::int64_t kDaemonAvailabilitySeconds = 120;
// How long the one-shot commands say the machine stays available.
inline constexpr std::int64_t kAvailabilitySeconds = 300;

// The required keys, with `availableUntil` `window_seconds` after `observed_at` (0: none).
kelvo_agent_core::protocol::NodeHeartbeat node_beat(
    const kelvo_support::Uuid& node_id, const kelvo_support::Uuid& session_id,
    std::uint64_t sequence, const kelvo_support::Timestamp& observed_at,
    std::int64_t window_seconds, kelvo_agent_core::protocol::CapabilityVector capabilities);

}  // namespace kelvo_agent
