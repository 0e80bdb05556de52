#pragma once

// Agent instances (crew agents) as the hub keeps them: the answers of the list, create, ceiling
// and remove routes with their checks, and the bodies the node sends. Every key is typed; keys
// the hub adds beyond them are skipped.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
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

enum class AgentRole { Lead, Worker, Solo };

constexpr auto json_words(AgentRole) {
  using W = kelvo_support::json::Word<AgentRole>;
  return std::array{W{"lead", AgentRole::Lead}, W{"worker", AgentRole::Worker},
                    W{"solo", AgentRole::Solo}};
}

// The hub's lifecycle word; "unknown" is one of its words, not a fallback.
enum class AgentInstanceState {
  Unconfigured,
  Qualifying,
  Available,
  Busy,
  Sleeping,
  Offline,
  Revoked,
  Unknown
};

constexpr auto json_words(AgentInstanceState) {
  using S = AgentInstanceState;
  using W = kelvo_support::json::Word<S>;
  return std::array{W{"unconfigured", S::Unconfigured}, W{"qualifying", S::Qualifying},
                    W{"available", S::Available},       W{"busy", S::Busy},
                    W{"sleeping", S::Sleeping},         W{"offline", S::Offline},
                    W{"revoked", S::Revoked},           W{"unknown", S::Unknown}};
}

// Who may call an instance; read only.
enum class AgentCallableBy { Owner, Room };

constexpr auto json_words(AgentCallableBy) {
  using W = kelvo_support::json::Word<AgentCallableBy>;
  return std::array{W{"owner", AgentCallableBy::Owner}, W{"room", AgentCallableBy::Room}};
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
  std::string name;
  std::string badge;
  AgentConnectorType connector_type = AgentConnectorType::McpJoin;
  std::optional<kelvo_support::Uuid> connection_id;
  std::optional<std::string> model_id;
  AgentRole role = AgentRole::Solo;
  std::string adapter_id;
  std::string adapter_version;
  AgentInstanceState state = AgentInstanceState::Unknown;
  kelvo_support::Uuid host_node_id;
  AgentCallableBy callable_by = AgentCallableBy::Owner;
  AgentInstanceFamilies families;
  AgentInstanceBases basis;
  bool press_offered = false;
  std::vector<AgentInstanceRoom> rooms;
  std::string created_at;  // as the hub wrote it; not parsed

  // Bases match the allowed families, the connector its bindings, and the rooms are sound.
  std::expected<void, ProtocolError> validate() const;

  friend bool operator==(const AgentInstanceView&, const AgentInstanceView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceView;
    return record<R>(
        "AgentInstanceView", UnknownKeys::Ignore, required("instanceId", &R::instance_id),
        optional("agentSubjectId", &R::agent_subject_id, WhenNone::Omit),
        required("name", &R::name), required("badge", &R::badge),
        required("connectorType", &R::connector_type),
        optional("connectionId", &R::connection_id, WhenNone::Omit),
        optional("modelId", &R::model_id, WhenNone::Omit), required("role", &R::role),
        required("adapterId", &R::adapter_id), required("adapterVersion", &R::adapter_version),
        required("state", &R::state), required("hostNodeId", &R::host_node_id),
        required("callableBy", &R::callable_by), required("families", &R::families),
        required("basis", &R::basis), required("pressOffered", &R::press_offered),
        required("rooms", &R::rooms), required("createdAt", &R::created_at));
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

// Every key is written; an absent binding is null.
struct AgentInstanceCreateRequest {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid instance_id;
  AgentConnectorType connector_type = AgentConnectorType::McpJoin;
  std::string name;
  std::string badge;
  std::optional<kelvo_support::Uuid> connection_id;
  std::optional<std::string> model_id;
  AgentRole role = AgentRole::Solo;
  std::string adapter_id;
  std::string adapter_version;

  friend bool operator==(const AgentInstanceCreateRequest&,
                         const AgentInstanceCreateRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceCreateRequest;
    return record<R>(
        "AgentInstanceCreateRequest", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("instanceId", &R::instance_id),
        required("connectorType", &R::connector_type), required("name", &R::name),
        required("badge", &R::badge),
        optional("connectionId", &R::connection_id, WhenNone::Null),
        optional("modelId", &R::model_id, WhenNone::Null), required("role", &R::role),
        required("adapterId", &R::adapter_id), required("adapterVersion", &R::adapter_version));
  }
};

// The requested ceiling; the card's digest only when the request raises a family.
struct AgentInstanceCeilingRequest {
  std::string schema_version{kContractTag};
  AgentInstanceFamilies families;
  std::optional<std::string> card_sha256;

  friend bool operator==(const AgentInstanceCeilingRequest&,
                         const AgentInstanceCeilingRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentInstanceCeilingRequest;
    return record<R>("AgentInstanceCeilingRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("families", &R::families),
                     optional("cardSha256", &R::card_sha256, WhenNone::Null));
  }
};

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
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceCreateRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentInstanceCeilingRequest);
