#pragma once

// Knowledge collections as the hub describes them, and the teach and forget calls.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct CollectionHolderView {
  kelvo_support::Uuid node_id;
  std::string shard_file_sha256;
  std::uint64_t shard_file_bytes = 0;
  std::string vectors_sha256;
  std::optional<kelvo_support::Uuid> sealed_file_id;
  std::string held_at;

  friend bool operator==(const CollectionHolderView&, const CollectionHolderView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionHolderView;
    return record<R>("CollectionHolderView", UnknownKeys::Ignore, required("nodeId", &R::node_id),
                     required("shardFileSha256", &R::shard_file_sha256),
                     required("shardFileBytes", &R::shard_file_bytes),
                     required("vectorsSha256", &R::vectors_sha256),
                     optional("sealedFileId", &R::sealed_file_id, WhenNone::Null),
                     required("heldAt", &R::held_at));
  }
};

struct CollectionShardView {
  std::uint32_t shard_index = 0;
  std::optional<std::string> outcome;
  std::optional<std::string> failure_cause;
  std::optional<std::string> verdict;
  std::optional<bool> vectors_byte_identical;
  std::vector<CollectionHolderView> holders;

  friend bool operator==(const CollectionShardView&, const CollectionShardView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionShardView;
    return record<R>("CollectionShardView", UnknownKeys::Ignore,
                     required("shardIndex", &R::shard_index),
                     optional("outcome", &R::outcome, WhenNone::Null),
                     optional("failureCause", &R::failure_cause, WhenNone::Null),
                     optional("verdict", &R::verdict, WhenNone::Null),
                     optional("vectorsByteIdentical", &R::vectors_byte_identical, WhenNone::Null),
                     defaulted("holders", &R::holders));
  }
};

struct CollectionSourceView {
  kelvo_support::Uuid source_id;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint32_t shard_count = 0;
  std::optional<std::uint32_t> chunk_count;
  std::string state;
  std::optional<std::string> failure_cause;
  std::vector<CollectionShardView> shards;

  friend bool operator==(const CollectionSourceView&, const CollectionSourceView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionSourceView;
    return record<R>("CollectionSourceView", UnknownKeys::Ignore,
                     required("sourceId", &R::source_id), required("name", &R::name),
                     required("sizeBytes", &R::size_bytes),
                     required("shardCount", &R::shard_count),
                     optional("chunkCount", &R::chunk_count, WhenNone::Null),
                     required("state", &R::state),
                     optional("failureCause", &R::failure_cause, WhenNone::Null),
                     defaulted("shards", &R::shards));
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
                     required("createdAt", &R::created_at), defaulted("sources", &R::sources));
  }
};

// The view as a value tree for a control answer: every key, none as null, keys sorted.
boost::json::object collection_view_value(const CollectionView& view);

struct ConsumeCollectionTeachRequest {
  std::string schema_version{kContractTag};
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
  kelvo_support::Uuid collection_id;
  kelvo_support::Uuid source_id;
  std::uint32_t shard_count = 0;
  std::uint32_t replica_count = 0;
  kelvo_support::Uuid group_id;
  std::string state;
  std::string trust_basis;

  friend bool operator==(const ConsumeCollectionTeachReceipt&,
                         const ConsumeCollectionTeachReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionTeachReceipt;
    return record<R>("ConsumeCollectionTeachReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("collectionId", &R::collection_id),
                     required("sourceId", &R::source_id), required("shardCount", &R::shard_count),
                     required("replicaCount", &R::replica_count),
                     required("groupId", &R::group_id), required("state", &R::state),
                     required("trustBasis", &R::trust_basis));
  }
};

struct ConsumeCollectionForgetReceipt {
  std::string schema_version;
  kelvo_support::Uuid collection_id;
  std::string state;
  std::uint32_t holders_notified = 0;
  std::string trust_basis;

  friend bool operator==(const ConsumeCollectionForgetReceipt&,
                         const ConsumeCollectionForgetReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionForgetReceipt;
    return record<R>("ConsumeCollectionForgetReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("collectionId", &R::collection_id), required("state", &R::state),
                     required("holdersNotified", &R::holders_notified),
                     required("trustBasis", &R::trust_basis));
  }
};

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionHolderView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionShardView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionSourceView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CollectionView);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionTeachRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionTeachReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionForgetReceipt);
