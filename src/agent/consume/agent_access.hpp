#pragma once

// The owner's switch that lets local agents and tools spend the pool.

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <optional>

namespace kelvo_agent::consume {

// Nothing when agent access is on; else the refusal "agent_access_disabled", with the policy's
// read error as cause when the policy cannot be read. Reads the policy on every call.
std::optional<boost::json::object> agent_access_granted(const std::filesystem::path& policy_path);

}  // namespace kelvo_agent::consume
