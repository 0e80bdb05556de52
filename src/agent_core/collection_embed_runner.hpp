#pragma once

// Records of the collection-embedding runner.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runner_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::collection_embed_runner {

// The deterministic receipt of one shard: equal on every honest holder, so replicas compare by
// it. A failed shard carries the optional facts only as far as its run got.
struct CollectionShardResult {
  std::string schema_version;
  kelvo_support::Uuid collection_id;
  kelvo_support::Uuid source_id;
  std::uint32_t shard_index = 0;
  std::uint32_t shard_count = 0;
  std::string outcome;
  std::optional<std::string> failure_cause;
  std::string chunker_digest;
  std::string embedder_digest;
  std::uint32_t chunk_bytes = 0;
  std::optional<std::string> normalized_sha256;
  std::optional<std::string> chunk_manifest_sha256;
  std::optional<std::uint32_t> source_chunks;
  std::optional<std::uint32_t> shard_chunks;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::uint64_t> tokens_embedded;

  friend bool operator==(const CollectionShardResult&, const CollectionShardResult&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionShardResult;
    return record<R>(
        "CollectionShardResult", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("collectionId", &R::collection_id), required("sourceId", &R::source_id),
        required("shardIndex", &R::shard_index), required("shardCount", &R::shard_count),
        required("outcome", &R::outcome),
        optional("failureCause", &R::failure_cause, WhenNone::Omit),
        required("chunkerDigest", &R::chunker_digest),
        required("embedderDigest", &R::embedder_digest), required("chunkBytes", &R::chunk_bytes),
        optional("normalizedSha256", &R::normalized_sha256, WhenNone::Omit),
        optional("chunkManifestSha256", &R::chunk_manifest_sha256, WhenNone::Omit),
        optional("sourceChunks", &R::source_chunks, WhenNone::Omit),
        optional("shardChunks", &R::shard_chunks, WhenNone::Omit),
        optional("dimensions", &R::dimensions, WhenNone::Omit),
        optional("tokensEmbedded", &R::tokens_embedded, WhenNone::Omit));
  }
};

// What this machine holds of an embedded shard; never compared across holders.
struct CollectionShardHolding {
  std::string shard_file_sha256;
  std::uint64_t shard_file_bytes = 0;
  std::string vectors_sha256;
  std::optional<kelvo_support::Uuid> sealed_file_id;  // none: held on this machine alone

  friend bool operator==(const CollectionShardHolding&, const CollectionShardHolding&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CollectionShardHolding;
    return record<R>("CollectionShardHolding", UnknownKeys::Refuse,
                     required("shardFileSha256", &R::shard_file_sha256),
                     required("shardFileBytes", &R::shard_file_bytes),
                     required("vectorsSha256", &R::vectors_sha256),
                     optional("sealedFileId", &R::sealed_file_id, WhenNone::Omit));
  }
};

inline constexpr std::string_view COLLECTION_EMBED_MODEL_KIND = "embedding";
inline constexpr std::uint64_t COLLECTION_SHARD_SPEC_MAX_BYTES = 1024;

std::expected<void, runner::RunnerError> validate_collection_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::collection_embed_runner
