#pragma once

// The hub's answer to a heartbeat: its downlink of directories and one-shot orders. Read only,
// from the complete answer body; a malformed element of any list fails the whole answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/protocol/lease.hpp"
#include "agent_core/protocol/mesh.hpp"
#include "agent_core/protocol/sealed_storage.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// One node's published engine models.
struct NodeEngineModels {
  kelvo_support::Uuid node_id;
  std::vector<EngineModel> models;
  std::string offered_at;  // as the hub states it; not parsed

  friend bool operator==(const NodeEngineModels&, const NodeEngineModels&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = NodeEngineModels;
    return record<R>("NodeEngineModels", UnknownKeys::Ignore, required("nodeId", &R::node_id),
                     required("models", &R::models), required("offeredAt", &R::offered_at));
  }
};

// A collection shard that the node may stop holding.
struct CollectionRelease {
  kelvo_support::Uuid source_id;
  std::uint32_t shard_index = 0;
  std::string shard_file_sha256;  // names the held shard file

  friend bool operator==(const CollectionRelease&, const CollectionRelease&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionRelease;
    return record<R>("CollectionRelease", UnknownKeys::Ignore, required("sourceId", &R::source_id),
                     required("shardIndex", &R::shard_index),
                     required("shardFileSha256", &R::shard_file_sha256));
  }
};

// Optional keys keep none apart from an empty list, and a boolean order is none, false or true.
struct HeartbeatReceipt {
  std::string schema_version;
  AcceptedStatus status = AcceptedStatus::Accepted;
  kelvo_support::Timestamp received_at;
  kelvo_support::Timestamp available_until;
  std::optional<std::vector<std::string>> lan_peers;
  std::optional<bool> disk_benchmark_requested;
  std::optional<bool> claim_requested;
  std::optional<std::vector<SealedFetch>> sealed_fetches;
  std::optional<std::vector<SealedRelease>> sealed_releases;
  std::optional<std::vector<SealedReconstruction>> sealed_reconstructions;
  std::optional<bool> sealed_reannounce_requested;
  std::optional<std::string> lan_endpoint;
  std::optional<std::vector<SealedCiphertextUpload>> sealed_ciphertext_uploads;
  std::optional<MeshDirectory> mesh;
  std::optional<std::string> attestation_challenge;
  std::optional<std::vector<AgentDirectoryEntry>> agent_directory;
  std::optional<std::vector<BotDefinition>> bots;
  std::optional<std::vector<NodeEngineModels>> pool_engine_models;
  std::optional<std::vector<CollectionRelease>> collection_releases;
  std::optional<std::vector<ToolDirectoryEntry>> tool_directory;

  friend bool operator==(const HeartbeatReceipt&, const HeartbeatReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = HeartbeatReceipt;
    return record<R>(
        "HeartbeatReceipt", UnknownKeys::Ignore,                                           //
        required("schemaVersion", &R::schema_version),                                     //
        required("status", &R::status),                                                    //
        required("receivedAt", &R::received_at),                                           //
        required("availableUntil", &R::available_until),                                   //
        optional("lanPeers", &R::lan_peers, WhenNone::Omit),                               //
        optional("diskBenchmarkRequested", &R::disk_benchmark_requested, WhenNone::Omit),  //
        optional("claimRequested", &R::claim_requested, WhenNone::Omit),                   //
        optional("sealedFetches", &R::sealed_fetches, WhenNone::Omit),                     //
        optional("sealedReleases", &R::sealed_releases, WhenNone::Omit),                   //
        optional("sealedReconstructions", &R::sealed_reconstructions, WhenNone::Omit),     //
        optional("sealedReannounceRequested", &R::sealed_reannounce_requested, WhenNone::Omit),
        optional("lanEndpoint", &R::lan_endpoint, WhenNone::Omit),                           //
        optional("sealedCiphertextUploads", &R::sealed_ciphertext_uploads, WhenNone::Omit),  //
        optional("mesh", &R::mesh, WhenNone::Omit),                                          //
        optional("attestationChallenge", &R::attestation_challenge, WhenNone::Omit),         //
        optional("agentDirectory", &R::agent_directory, WhenNone::Omit),                     //
        optional("bots", &R::bots, WhenNone::Omit),                                          //
        optional("poolEngineModels", &R::pool_engine_models, WhenNone::Omit),                //
        optional("collectionReleases", &R::collection_releases, WhenNone::Omit),             //
        optional("toolDirectory", &R::tool_directory, WhenNone::Omit));
  }
};

// The node's collection-shard store, under its data directory.
inline constexpr std::string_view kCollectionShardsDirectory = "collection-shards";

// The name of the shard file that a release names inside the collection-shard store: the
// digest text without its leading "sha256:" prefixes, then ".shard". None unless what remains
// is non-empty hexadecimal, so a release can never name a path outside the store.
std::optional<std::string> collection_release_file_name(std::string_view shard_file_sha256);

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NodeEngineModels);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionRelease);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::HeartbeatReceipt);
