#include "agent_core/protocol/agent_instance_records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent_core/protocol/crews_checks.hpp"
#include "support/time.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using namespace crews_checks;

bool bases_match(const AgentInstanceFamilies& families, const AgentInstanceBases& basis) {
  const std::array<std::pair<AgentFamilyState, bool>, 5> pairs{{
      {families.rooms, basis.rooms.has_value()},
      {families.pool, basis.pool.has_value()},
      {families.tools, basis.tools.has_value()},
      {families.storage, basis.storage.has_value()},
      {families.spend, basis.spend.has_value()},
  }};
  return std::ranges::all_of(pairs, [](const auto& pair) {
    return (pair.first == AgentFamilyState::Allowed) == pair.second;
  });
}

bool bindings_match(const AgentInstanceView& view) {
  switch (view.connector_type) {
    case AgentConnectorType::ProviderKey:
      return view.connection_id && view.model_id;
    case AgentConnectorType::McpJoin:
      return !view.connection_id && !view.model_id;
    case AgentConnectorType::PoolModel:
      return !view.connection_id && view.model_id;
  }
  return false;
}

}  // namespace

Status AgentInstanceView::validate() const {
  if (!bases_match(families, basis) || !bindings_match(*this)) return inconsistent();
  if (rooms.empty()) return {};
  if (!agent_subject_id) return inconsistent();
  if (!distinct(rooms, [](const auto& room) { return room.room_id; })) {
    return inconsistent();
  }
  for (const auto& room : rooms) {
    if (!kelvo_support::Timestamp::parse_rfc3339(room.admission_expires_at)) return inconsistent();
  }
  return {};
}

Status AgentInstancesResponse::validate() const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (!distinct(instances, [](const auto& view) { return view.instance_id; })) {
    return inconsistent();
  }
  for (const auto& view : instances) {
    if (auto valid = view.validate(); !valid) return valid;
  }
  return {};
}

Status AgentInstanceReceipt::validate(std::string_view expected_status) const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (status != expected_status) return inconsistent();
  return instance.validate();
}

Status AgentInstanceRemoveReceipt::validate() const {
  if (auto tag = tagged(schema_version); !tag) return tag;
  if (status != "removed") return inconsistent();
  return {};
}

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceFamilies);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceBases);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceRoom);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstancesResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceRemoveReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CrewsBareRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceCreateRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentInstanceCeilingRequest);
