#include "agent/identity/decommission.hpp"

namespace kelvo_agent::decommission {

std::expected<void, linux_state::CustodyError> retire_rejected_join_identity(
    const std::filesystem::path& state_path, const kelvo_support::Uuid& organization_id,
    const kelvo_support::Uuid& pool_id, const kelvo_support::Uuid& node_id,
    const linux_state::CustodyContext& context) {
  const linux_state::ExpectedScope scope{organization_id, pool_id};
  auto prepared = linux_state::prepare_decommission(state_path, node_id, scope, context);
  if (!prepared) return std::unexpected(prepared.error());
  return linux_state::finish_decommission(state_path, *prepared, context);
}

}  // namespace kelvo_agent::decommission
