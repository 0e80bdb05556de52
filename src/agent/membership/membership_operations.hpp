#pragma once

// The daemon's membership steps, with what they run on handed in: the blocking pool for the
// observations, the hub client for the facts, the event sink and the view's publisher.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/membership/membership_runtime.hpp"
#include "agent_core/protocol/device_credential.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent_core::client {
class AgentClient;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::membership {

using ViewPublisher = std::function<void(const boost::json::object& view)>;

struct MembershipSteps {
  boost::asio::thread_pool* blocking = nullptr;
  Emit events;
  ViewPublisher publish;
  std::function<std::optional<std::string>()> now_text;
};

// Each cycle of a guest or worker daemon; gives the cycle's eligibility verdict.
boost::asio::awaitable<bool> arbitrate(MembershipRuntime& runtime, const MembershipSteps& steps,
                                       std::optional<HomeRails> own, bool eligible,
                                       std::function<bool(const HomeRails&)> reevaluate);

// During an execution: the preemption cause, none when no higher daemon took the machine.
std::optional<std::string_view> home_took_the_machine(MembershipRuntime& runtime);

// A worker's curated set, pool statistics and credits, on the cycles when they are due.
boost::asio::awaitable<void> refresh_membership_facts(
    MembershipRuntime& runtime, const MembershipSteps& steps,
    const std::filesystem::path& state_dir, const LaneReader& reader,
    const kelvo_agent_core::client::AgentClient& client,
    const kelvo_agent_core::protocol::DeviceCredential& credential, std::uint64_t cycle);

}  // namespace kelvo_agent::membership
