#pragma once

// What a heartbeat offers the hub: the capacity offer, the published engine models and the
// agent handles. Private to the daemon's sources.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/daemon/daemon_runtime.hpp"
#include "agent_core/protocol/capacity_offer.hpp"
#include "agent_core/protocol/engine_model.hpp"

namespace kelvo_agent::daemon {

// What the node has before the shares are applied; unknown probes stay none.
struct OfferAmounts {
  bool eligible = false;
  std::uint64_t accelerators = 0;
  std::optional<std::uint64_t> free_vram_bytes;
  std::optional<std::uint64_t> idle_cores;
  std::optional<std::uint64_t> memory_available_bytes;
  std::uint64_t free_store_bytes = 0;
};

// Percent of each amount offered, each at most 100.
struct OfferShares {
  std::uint64_t gpu = 100, cpu = 100, ram = 100, disk = 100;
};

OfferShares offer_shares(const contribution::PolicyState& policy);

// The offer's arithmetic: the lease's reservation comes off first, then the shares; an
// ineligible node offers 0 of every known amount.
kelvo_agent_core::protocol::CapacityOffer build_offer(OfferAmounts amounts,
                                                      const OfferShares& shares,
                                                      const std::optional<ActiveLease>& lease,
                                                      std::string sensed_at);

// The offer for `now`, kept as the membership's latest offer and shown in its view. Its probes
// run on the blocking pool.
Task<kelvo_agent_core::protocol::CapacityOffer> current_offer(DaemonRuntime& runtime,
                                                              const kelvo_support::Timestamp& now);

// No engine discovery in this build yet: none, and no engine ports.
Task<std::optional<std::vector<kelvo_agent_core::protocol::EngineModel>>> published_engine_models(
    DaemonRuntime& runtime);

// The handles the agent registry publishes, read on the blocking pool.
Task<std::optional<std::vector<std::string>>> published_agent_handles(const DaemonRuntime& runtime);

}  // namespace kelvo_agent::daemon
