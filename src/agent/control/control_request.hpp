#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/control/consume_body.hpp"
#include "agent/host/contribution.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

// The one record of every control request and the bodies this door owns.
namespace kelvo_agent::control {

namespace json = kelvo_support::json;
using kelvo_agent_core::protocol::RawJson;
using kelvo_support::Uuid;

struct PolicyIdentity {
  Uuid node_id;
  std::optional<std::string> pool_id;
  std::optional<std::string> hub_url;

  // Byte equality, no case folding or URL normalisation: a client echoes what it was shown.
  friend bool operator==(const PolicyIdentity&, const PolicyIdentity&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<PolicyIdentity>("PolicyIdentity", UnknownKeys::Refuse,
                                  required("nodeId", &PolicyIdentity::node_id),
                                  optional("poolId", &PolicyIdentity::pool_id, WhenNone::Null),
                                  optional("hubUrl", &PolicyIdentity::hub_url, WhenNone::Null));
  }
};

// A whole new contribution policy with the two guards of an optimistic write. The inbound rail
// stays text here so that a wrong word reaches the write's own refusal.
struct PolicyWriteBody {
  std::optional<PolicyIdentity> expected_identity;
  std::optional<std::string> expected_revision;
  bool enabled = false;
  std::uint64_t idle_seconds = 0;
  bool only_on_ac = false;
  std::uint8_t min_battery_percent = 0;
  std::optional<std::uint64_t> storage_budget_bytes;
  std::optional<contribution::ActiveHours> active_hours;
  std::optional<bool> agent_access, native_jobs, app_connections, mesh, away_hub_access,
      guest_hub_access, agent_messaging_send;
  std::optional<std::string> agent_messaging_inbound;
  std::optional<bool> engine_door, engine_models, compatibility_ports, engine_door_lm_studio,
      engine_door_ollama, engine_serve, engine_external_inference, teach;
  std::optional<std::uint16_t> app_gateway_port;
  std::optional<contribution::UpdateMode> updates;
  std::optional<contribution::DiagnosticsMode> diagnostics;
  std::optional<contribution::ShareCeilings> share_ceilings;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using B = PolicyWriteBody;
    constexpr auto omit = WhenNone::Omit;
    return record<B>(
        "PolicyWriteBody", UnknownKeys::Refuse,
        optional("expectedIdentity", &B::expected_identity, omit),
        optional("expectedRevision", &B::expected_revision, omit), required("enabled", &B::enabled),
        required("idleSeconds", &B::idle_seconds), required("onlyOnAc", &B::only_on_ac),
        required("minBatteryPercent", &B::min_battery_percent),
        optional("storageBudgetBytes", &B::storage_budget_bytes, omit),
        optional("activeHours", &B::active_hours, omit),
        optional("agentAccess", &B::agent_access, omit),
        optional("nativeJobs", &B::native_jobs, omit),
        optional("appConnections", &B::app_connections, omit), optional("mesh", &B::mesh, omit),
        optional("awayHubAccess", &B::away_hub_access, omit),
        optional("guestHubAccess", &B::guest_hub_access, omit),
        optional("agentMessagingSend", &B::agent_messaging_send, omit),
        optional("agentMessagingInbound", &B::agent_messaging_inbound, omit),
        optional("engineDoor", &B::engine_door, omit),
        optional("engineModels", &B::engine_models, omit),
        optional("compatibilityPorts", &B::compatibility_ports, omit),
        optional("engineDoorLmStudio", &B::engine_door_lm_studio, omit),
        optional("engineDoorOllama", &B::engine_door_ollama, omit),
        optional("engineServe", &B::engine_serve, omit),
        optional("engineExternalInference", &B::engine_external_inference, omit),
        optional("teach", &B::teach, omit), optional("appGatewayPort", &B::app_gateway_port, omit),
        optional("updates", &B::updates, omit), optional("diagnostics", &B::diagnostics, omit),
        optional("shareCeilings", &B::share_ceilings, omit));
  }
};

struct SealBody {
  std::optional<std::string> path, name, file_id, out_path, request_id, fingerprint;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<SealBody>("SealBody", UnknownKeys::Refuse,
                            optional("path", &SealBody::path, WhenNone::Omit),
                            optional("name", &SealBody::name, WhenNone::Omit),
                            optional("fileId", &SealBody::file_id, WhenNone::Omit),
                            optional("outPath", &SealBody::out_path, WhenNone::Omit),
                            optional("requestId", &SealBody::request_id, WhenNone::Omit),
                            optional("fingerprint", &SealBody::fingerprint, WhenNone::Omit));
  }
};

struct SealedBody {
  std::optional<std::string> node_id;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<SealedBody>("SealedBody", UnknownKeys::Refuse,
                              optional("nodeId", &SealedBody::node_id, WhenNone::Omit));
  }
};

struct StorageBody {
  std::optional<std::string> app_name;
  std::optional<Uuid> token_id;
  std::optional<bool> enabled, read, write;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<StorageBody>("StorageBody", UnknownKeys::Refuse,
                               optional("appName", &StorageBody::app_name, WhenNone::Omit),
                               optional("tokenId", &StorageBody::token_id, WhenNone::Omit),
                               optional("enabled", &StorageBody::enabled, WhenNone::Omit),
                               optional("read", &StorageBody::read, WhenNone::Omit),
                               optional("write", &StorageBody::write, WhenNone::Omit));
  }
};

struct AppBody {
  std::optional<std::string> request_id, token_id, mode;
  std::optional<std::vector<std::string>> collection_ids;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<AppBody>("AppBody", UnknownKeys::Refuse,
                           optional("requestId", &AppBody::request_id, WhenNone::Omit),
                           optional("tokenId", &AppBody::token_id, WhenNone::Omit),
                           optional("mode", &AppBody::mode, WhenNone::Omit),
                           optional("collectionIds", &AppBody::collection_ids, WhenNone::Omit));
  }
};

struct DoorDisableBody {
  std::string target;
  Uuid expected_node_id;
  std::uint64_t action_epoch = 0;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<DoorDisableBody>("DoorDisableBody", UnknownKeys::Refuse,
                                   required("target", &DoorDisableBody::target),
                                   required("expectedNodeId", &DoorDisableBody::expected_node_id),
                                   required("actionEpoch", &DoorDisableBody::action_epoch));
  }
};

struct TheaterOwnerBody {
  std::optional<Uuid> request_id, app_token_id;
  std::optional<std::string> card_sha256;
  bool acknowledged = false;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<TheaterOwnerBody>(
        "TheaterOwnerBody", UnknownKeys::Refuse,
        optional("requestId", &TheaterOwnerBody::request_id, WhenNone::Omit),
        optional("appTokenId", &TheaterOwnerBody::app_token_id, WhenNone::Omit),
        optional("cardSha256", &TheaterOwnerBody::card_sha256, WhenNone::Omit),
        defaulted("acknowledged", &TheaterOwnerBody::acknowledged));
  }
};

struct TheaterLiveBody {
  std::string session_id;
  std::optional<std::string> card_sha256, card_json, approval_id, poll_capability, permit;
  std::optional<std::uint64_t> ttl_ms;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> occupancy_id;
  std::optional<bool> teardown_confirmed;
  std::optional<std::string> operator_acknowledgement;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using B = TheaterLiveBody;
    return record<B>(
        "TheaterLiveBody", UnknownKeys::Refuse, required("sessionId", &B::session_id),
        optional("cardSha256", &B::card_sha256, WhenNone::Omit),
        optional("cardJson", &B::card_json, WhenNone::Omit),
        optional("approvalId", &B::approval_id, WhenNone::Omit),
        optional("pollCapability", &B::poll_capability, WhenNone::Omit),
        optional("permit", &B::permit, WhenNone::Omit),
        optional("ttlMs", &B::ttl_ms, WhenNone::Omit), optional("epoch", &B::epoch, WhenNone::Omit),
        optional("generation", &B::generation, WhenNone::Omit),
        optional("occupancyId", &B::occupancy_id, WhenNone::Omit),
        optional("teardownConfirmed", &B::teardown_confirmed, WhenNone::Omit),
        optional("operatorAcknowledgement", &B::operator_acknowledgement, WhenNone::Omit));
  }
};

struct CollectionsBody {
  std::optional<kelvo_support::Uuid> collection_id;
  std::optional<std::string> collection_name;
  std::optional<kelvo_support::Uuid> sealed_file_id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> replica_count;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using B = CollectionsBody;
    return record<B>("CollectionsBody", UnknownKeys::Refuse,
                     optional("collectionId", &B::collection_id, WhenNone::Omit),
                     optional("collectionName", &B::collection_name, WhenNone::Omit),
                     optional("sealedFileId", &B::sealed_file_id, WhenNone::Omit),
                     optional("name", &B::name, WhenNone::Omit),
                     optional("replicaCount", &B::replica_count, WhenNone::Omit));
  }
};

struct SiteKeysBody {
  std::optional<kelvo_support::Uuid> key_id;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> allowed_origins;
  std::optional<kelvo_support::Uuid> bot_id;
  std::optional<std::uint32_t> per_minute;
  std::optional<std::uint64_t> per_day;
  std::optional<std::uint32_t> max_answer_tokens;
  std::optional<bool> acknowledged;
  std::optional<std::string> card_sha256;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using B = SiteKeysBody;
    return record<B>("SiteKeysBody", UnknownKeys::Refuse,
                     optional("keyId", &B::key_id, WhenNone::Omit),
                     optional("label", &B::label, WhenNone::Omit),
                     optional("allowedOrigins", &B::allowed_origins, WhenNone::Omit),
                     optional("botId", &B::bot_id, WhenNone::Omit),
                     optional("perMinute", &B::per_minute, WhenNone::Omit),
                     optional("perDay", &B::per_day, WhenNone::Omit),
                     optional("maxAnswerTokens", &B::max_answer_tokens, WhenNone::Omit),
                     optional("acknowledged", &B::acknowledged, WhenNone::Omit),
                     optional("cardSha256", &B::card_sha256, WhenNone::Omit));
  }
};

struct DiagnosticsBody {
  std::optional<std::string> report_sha256;
  std::optional<bool> include_sent;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<DiagnosticsBody>(
        "DiagnosticsBody", UnknownKeys::Refuse,
        optional("reportSha256", &DiagnosticsBody::report_sha256, WhenNone::Omit),
        optional("includeSent", &DiagnosticsBody::include_sent, WhenNone::Omit));
  }
};

// The bodies their own families read field by field are kept here as raw JSON.
struct ControlRequest {
  std::optional<PolicyIdentity> expected_identity;
  std::string schema_version;
  std::string verb;
  std::optional<PolicyWriteBody> policy;
  std::optional<DoorDisableBody> door;
  std::optional<std::string> peer_endpoint_id;
  std::optional<SealBody> seal;
  std::optional<StorageBody> storage;
  std::optional<consume::ConsumeBody> consume;
  std::optional<AppBody> app;
  std::optional<DiagnosticsBody> diagnostics;
  std::optional<RawJson> messages, agents, bots, crews;
  std::optional<SiteKeysBody> site_keys;
  std::optional<CollectionsBody> collections;
  std::optional<SealedBody> sealed;
  std::optional<RawJson> bridge, tools;
  std::optional<TheaterOwnerBody> theater;
  std::optional<TheaterLiveBody> theater_live;
  std::optional<RawJson> theater_media;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ControlRequest;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>(
        "ControlRequest", UnknownKeys::Refuse,
        optional("expectedIdentity", &R::expected_identity, kOmit),
        required("schemaVersion", &R::schema_version), required("verb", &R::verb),
        optional("policy", &R::policy, kOmit), optional("door", &R::door, kOmit),
        optional("peerEndpointId", &R::peer_endpoint_id, kOmit), optional("seal", &R::seal, kOmit),
        optional("storage", &R::storage, kOmit), optional("consume", &R::consume, kOmit),
        optional("app", &R::app, kOmit), optional("diagnostics", &R::diagnostics, kOmit),
        optional("messages", &R::messages, kOmit), optional("agents", &R::agents, kOmit),
        optional("bots", &R::bots, kOmit), optional("crews", &R::crews, kOmit),
        optional("siteKeys", &R::site_keys, kOmit), optional("collections", &R::collections, kOmit),
        optional("sealed", &R::sealed, kOmit), optional("bridge", &R::bridge, kOmit),
        optional("tools", &R::tools, kOmit), optional("theater", &R::theater, kOmit),
        optional("theaterLive", &R::theater_live, kOmit),
        optional("theaterMedia", &R::theater_media, kOmit));
  }
};

// The parsed record, or the refusal answer to write unchanged.
std::variant<ControlRequest, boost::json::object> parse_control_request(std::string_view line);

}  // namespace kelvo_agent::control
