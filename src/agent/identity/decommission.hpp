#pragma once

#include <expected>
#include <filesystem>

#include "agent/linux_state/linux_state.hpp"
#include "support/uuid.hpp"

// Removing the node's local state.
namespace kelvo_agent::decommission {

// Removes an identity a join has just stored and the hub has withdrawn: marker first, then the
// custody, both bound to the enrolment's scope.
std::expected<void, linux_state::CustodyError> retire_rejected_join_identity(
    const std::filesystem::path& state_path, const kelvo_support::Uuid& organization_id,
    const kelvo_support::Uuid& pool_id, const kelvo_support::Uuid& node_id,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

}  // namespace kelvo_agent::decommission
