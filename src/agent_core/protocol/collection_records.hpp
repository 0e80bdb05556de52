#pragma once

// The hub's collection listing and the teach and forget records, with the members the node
// reads. The listing's views are written back in their own key order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct CollectionHolderView {
  kelvo_support::Uuid node_id;
  std::string shard_file_sha256;

  friend bool operator==(const CollectionHolderView&, const CollectionHolderView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionHolderView;
    return record<R>("CollectionHolderView", UnknownKeys::Ignore, required("nodeId", &R::node_id),
                     required("shardFileSha256", &R::shard_file_sha256));
  }
};

struct CollectionShardView {
  std::uint32_t shard_index = 0;
  std::vector<CollectionHolderView> holders;

  friend bool operator==(const CollectionShardView&, const CollectionShardView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionShardView;
    return record<R>("CollectionShardView", UnknownKeys::Ignore,
                     required("shardIndex", &R::shard_index), required("holders", &R::holders));
  }
};

struct CollectionSourceView {
  kelvo_support::Uuid source_id;
  std::string name;
  std::string state;
  std::vector<CollectionShardView> shards;

  friend bool operator==(const CollectionSourceView&, const CollectionSourceView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionSourceView;
    return record<R>("CollectionSourceView", UnknownKeys::Ignore,
                     required("sourceId", &R::source_id), required("name", &R::name),
                     required("state", &R::state), required("shards", &R::shards));
  }
};

struct CollectionView {
  kelvo_support::Uuid collection_id;
  std::string name;
  std::string embedder_digest;
  std::string chunker_digest;
  std::uint32_t dimensions = 0;
  std::string state;
  std::string created_at;
  std::vector<CollectionSourceView> sources;

  friend bool operator==(const CollectionView&, const CollectionView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionView;
    return record<R>("CollectionView", UnknownKeys::Ignore,
                     required("collectionId", &R::collection_id), required("name", &R::name),
                     required("embedderDigest", &R::embedder_digest),
                     required("chunkerDigest", &R::chunker_digest),
                     required("dimensions", &R::dimensions), required("state", &R::state),
                     required("createdAt", &R::created_at), required("sources", &R::sources));
  }
};

struct ConsumeCollectionsResponse {
  std::string schema_version;
  kelvo_support::Uuid pool_id;
  std::string generated_at;
  std::string trust_basis;
  std::vector<CollectionView> collections;

  friend bool operator==(const ConsumeCollectionsResponse&,
                         const ConsumeCollectionsResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionsResponse;
    return record<R>("ConsumeCollectionsResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("poolId", &R::pool_id),
                     required("generatedAt", &R::generated_at),
                     required("trustBasis", &R::trust_basis),
                     required("collections", &R::collections));
  }
};

struct ConsumeCollectionTeachRequest {
  std::string schema_version;
  kelvo_support::Uuid sealed_file_id;
  std::string name;
  std::optional<kelvo_support::Uuid> collection_id;
  std::optional<std::string> collection_name;
  std::optional<std::uint32_t> replica_count;

  friend bool operator==(const ConsumeCollectionTeachRequest&,
                         const ConsumeCollectionTeachRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionTeachRequest;
    return record<R>("ConsumeCollectionTeachRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("sealedFileId", &R::sealed_file_id), required("name", &R::name),
                     optional("collectionId", &R::collection_id, WhenNone::Omit),
                     optional("collectionName", &R::collection_name, WhenNone::Omit),
                     optional("replicaCount", &R::replica_count, WhenNone::Omit));
  }
};

struct ConsumeCollectionTeachReceipt {
  std::string schema_version;
  std::string state;
  kelvo_support::Uuid collection_id;
  kelvo_support::Uuid source_id;
  kelvo_support::Uuid group_id;
  std::uint64_t shard_count = 0;
  std::uint64_t replica_count = 0;
  std::string trust_basis;

  friend bool operator==(const ConsumeCollectionTeachReceipt&,
                         const ConsumeCollectionTeachReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionTeachReceipt;
    return record<R>(
        "ConsumeCollectionTeachReceipt", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("state", &R::state),
        required("collectionId", &R::collection_id), required("sourceId", &R::source_id),
        required("groupId", &R::group_id), required("shardCount", &R::shard_count),
        required("replicaCount", &R::replica_count), required("trustBasis", &R::trust_basis));
  }
};

struct ConsumeCollectionForgetReceipt {
  std::string schema_version;
  std::string state;
  kelvo_support::Uuid collection_id;
  std::uint64_t holders_notified = 0;
  std::string trust_basis;

  friend bool operator==(const ConsumeCollectionForgetReceipt&,
                         const ConsumeCollectionForgetReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionForgetReceipt;
    return record<R>("ConsumeCollectionForgetReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("state", &R::state),
                     required("collectionId", &R::collection_id),
                     required("holdersNotified", &R::holders_notified),
                     required("trustBasis", &R::trust_basis));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionHolderView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionShardView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionSourceView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionsResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionTeachRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionTeachReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionForgetReceipt);
