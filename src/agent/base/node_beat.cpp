#include "agent/base/node_beat.hpp"

#include <string>
#include <utility>

#include "agent/base/build_info.hpp"

namespace kelvo_agent {

kelvo_agent_core::protocol::NodeHeartbeat node_beat(
    const kelvo_support::Uuid& node_id, const kelvo_support::Uuid& session_id,
    std::uint64_t sequence, const kelvo_support::Timestamp& observed_at,
    std::int64_t window_seconds, kelvo_agent_core::protocol::CapabilityVector capabilities) {
  kelvo_agent_core::protocol::NodeHeartbeat beat;
  beat.node_id = node_id;
  beat.session_id = session_id;
  beat.sequence = sequence;
  beat.observed_at = observed_at;
  beat.available_until =
      kelvo_support::Timestamp::from_unix(observed_at.unix_seconds() + window_seconds,
                                          observed_at.nanos(), observed_at.offset_minutes());
  beat.capabilities = std::move(capabilities);
  beat.agent_version = std::string(build_info::kAgentVersion);
  return beat;
}

}  // namespace kelvo_agent
