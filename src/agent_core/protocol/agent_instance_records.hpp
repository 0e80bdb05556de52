#pragma once

// Agent instances (crew agents) as the hub keeps them: the answers of the list, create, ceiling
// and remove routes with their checks, and the bodies the node sends. The view declares what
// its check reads; its other members are kept as they came.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
#include "agent_core/protocol/tagged_body.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// How an instance reaches a model.
enum class AgentConnectorType { ProviderKey, McpJoin, PoolModel };

constexpr auto json_words(AgentConnectorType) {
  using W = kelvo_support::json::Word<AgentConnectorType>;
  return std::array{W{"provider-key", AgentConnectorType::ProviderKey},
                    W{"mcp-join", AgentConnectorType::McpJoin},
                    W{"pool-model", AgentConnectorType::PoolModel}};
}

// Whether one family of power is inside the ceiling.
enum class AgentFamilyState { Allowed, Off };

constexpr auto json_words(AgentFamilyState) {
  using W = kelvo_support::json::Word<AgentFamilyState>;
  return std::array{W{"allowed", AgentFamilyState::Allowed}, W{"off", AgentFamilyState::Off}};
}

// How an allowed family was granted.
enum class AgentFamilyBasis { OnePress, PerFamily };

constexpr auto json_words(AgentFamilyBasis) {
  using W = kelvo_support::json::Word<AgentFamilyBasis>;
  return std::array{W{"one-press", AgentFamilyBasis::OnePress},
                    W{"per-family", AgentFamilyBasis::PerFamily}};
}

struct AgentInstanceFamilies {
  AgentFamilyState rooms = AgentFamilyState::Off;
  AgentFamilyState pool = AgentFamilyState::Off;
  AgentFamilyState tools = AgentFamilyState::Off;
  AgentFamilyState storage = AgentFamilyState::Off;
  AgentFamilyState spend = AgentFamilyState::Off;

  friend bool operator==(const AgentInstanceFamilies&, const AgentInstanceFamilies&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceFamilies;
    return record<R>("AgentInstanceFamilies", UnknownKeys::Ignore, required("rooms", &R::rooms),
                     required("pool", &R::pool), required("tools", &R::tools),
                     required("storage", &R::storage), required("spend", &R::spend));
  }
};

// The basis of each allowed family; none for a family that is off.
struct AgentInstanceBases {
  std::optional<AgentFamilyBasis> rooms;
  std::optional<AgentFamilyBasis> pool;
  std::optional<AgentFamilyBasis> tools;
  std::optional<AgentFamilyBasis> storage;
  std::optional<AgentFamilyBasis> spend;

  friend bool operator==(const AgentInstanceBases&, const AgentInstanceBases&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceBases;
    return record<R>(
        "AgentInstanceBases", UnknownKeys::Ignore, optional("rooms", &R::rooms, WhenNone::Null),
        optional("pool", &R::pool, WhenNone::Null), optional("tools", &R::tools, WhenNone::Null),
        optional("storage", &R::storage, WhenNone::Null),
        optional("spend", &R::spend, WhenNone::Null));
  }
};

struct AgentInstanceRoom {
  kelvo_support::Uuid space_id;
  kelvo_support::Uuid room_id;
  std::string admission_expires_at;  // kept as text; the view's check parses it

  friend bool operator==(const AgentInstanceRoom&, const AgentInstanceRoom&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceRoom;
    return record<R>("AgentInstanceRoom", UnknownKeys::Ignore, required("spaceId", &R::space_id),
                     required("roomId", &R::room_id),
                     required("admissionExpiresAt", &R::admission_expires_at));
  }
};

// One instance as the hub shows it.
struct AgentInstanceView {
  kelvo_support::Uuid instance_id;
  std::optional<kelvo_support::Uuid> agent_subject_id;
  AgentConnectorType connector_type = AgentConnectorType::McpJoin;
  std::optional<kelvo_support::Uuid> connection_id;
  std::optional<std::string> model_id;
  AgentInstanceFamilies families;
  AgentInstanceBases basis;
  std::vector<AgentInstanceRoom> rooms;
  kelvo_support::json::OtherMembers others;

  // Bases match the allowed families, the connector its bindings, and the rooms are sound.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const AgentInstanceView&, const AgentInstanceView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceView;
    return record<R>(
        "AgentInstanceView", keep_others(&R::others), required("instanceId", &R::instance_id),
        optional("agentSubjectId", &R::agent_subject_id, WhenNone::Omit),
        required("connectorType", &R::connector_type),
        optional("connectionId", &R::connection_id, WhenNone::Omit),
        optional("modelId", &R::model_id, WhenNone::Omit), required("families", &R::families),
        required("basis", &R::basis), required("rooms", &R::rooms));
  }
};

struct AgentInstancesResponse {
  std::string schema_version;
  std::vector<AgentInstanceView> instances;

  // The tag, distinct instance ids over the whole list, then each view in order.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const AgentInstancesResponse&, const AgentInstancesResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstancesResponse;
    return record<R>("AgentInstancesResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("instances", &R::instances));
  }
};

// The answer to a create ("created") and to a ceiling change ("set").
struct AgentInstanceReceipt {
  std::string schema_version;
  std::string status;
  AgentInstanceView instance;

  std::expected<void, ProtocolError> validate(std::string_view expected_status) const;

  friend bool operator==(const AgentInstanceReceipt&, const AgentInstanceReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceReceipt;
    return record<R>("AgentInstanceReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("instance", &R::instance));
  }
};

struct AgentInstanceRemoveReceipt {
  std::string schema_version;
  std::string status;
  kelvo_support::Uuid instance_id;

  // The tag and the word "removed"; the id is the caller's to compare.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const AgentInstanceRemoveReceipt&,
                         const AgentInstanceRemoveReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceRemoveReceipt;
    return record<R>("AgentInstanceRemoveReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("instanceId", &R::instance_id));
  }
};

// The body that carries nothing but the contract tag: instance removal, connection revocation
// and the work claim.
struct CrewsBareRequest {
  std::string schema_version{kContractTag};

  friend bool operator==(const CrewsBareRequest&, const CrewsBareRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CrewsBareRequest;
    return record<R>("CrewsBareRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version));
  }
};

using AgentInstanceCreateRequest = TaggedBody<"AgentInstanceCreateRequest">;
using AgentInstanceCeilingRequest = TaggedBody<"AgentInstanceCeilingRequest">;

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceFamilies);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceBases);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceRoom);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstancesResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceRemoveReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CrewsBareRequest);
