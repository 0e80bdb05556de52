#pragma once

// Records of the collection-embedding runner.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/shard_chunk_entry.hpp"
#include "agent_core/runners/runner_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::collection_embed_runner {

inline constexpr std::string_view COLLECTION_SHARD_RESULT_VERSION =
    "kelvo.collection-shard-result/1";
// Both the magic line and the header tag of a shard file.
inline constexpr std::string_view COLLECTION_SHARD_FILE_VERSION = "kelvo.collection-shard/1";
inline constexpr std::string_view COLLECTION_OUTCOME_EMBEDDED = "embedded";
inline constexpr std::string_view COLLECTION_OUTCOME_FAILED = "failed";
// A shard that cannot finish still reports, naming one of these, so its source fails by name
// instead of being run again.
inline constexpr std::array<std::string_view, 7> COLLECTION_FAILURE_CAUSES{
    "chunker_replica_drift", "chunker_failed", "keyring_unreadable", "source_unreadable",
    "source_too_large",      "engine_failed",  "storage_refused",
};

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

// The header line of a shard file: the receipt's facts about the shard, the vector width, and
// one chunk-table entry per vector the file holds.
struct ShardHeader {
  std::string schema_version{COLLECTION_SHARD_FILE_VERSION};
  kelvo_support::Uuid collection_id;
  kelvo_support::Uuid source_id;
  std::uint32_t shard_index = 0;
  std::uint32_t shard_count = 0;
  std::string chunker_digest;
  std::string embedder_digest;
  std::uint32_t chunk_bytes = 0;
  std::string normalized_sha256;
  std::string chunk_manifest_sha256;
  std::uint32_t source_chunks = 0;
  std::uint32_t dimensions = 0;
  std::vector<protocol::ShardChunkEntry> chunks;

  friend bool operator==(const ShardHeader&, const ShardHeader&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ShardHeader;
    return record<R>(
        "ShardHeader", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("collectionId", &R::collection_id), required("sourceId", &R::source_id),
        required("shardIndex", &R::shard_index), required("shardCount", &R::shard_count),
        required("chunkerDigest", &R::chunker_digest),
        required("embedderDigest", &R::embedder_digest), required("chunkBytes", &R::chunk_bytes),
        required("normalizedSha256", &R::normalized_sha256),
        required("chunkManifestSha256", &R::chunk_manifest_sha256),
        required("sourceChunks", &R::source_chunks), required("dimensions", &R::dimensions),
        required("chunks", &R::chunks));
  }
};

// The one wording for a caller who names a model of `kind` where an embedder is needed.
std::string not_an_embedder_sentence(std::string_view kind);

inline constexpr std::string_view COLLECTION_EMBED_MODEL_KIND = "embedding";
inline constexpr std::uint64_t COLLECTION_SHARD_SPEC_MAX_BYTES = 1024;

std::expected<void, runner::RunnerError> validate_collection_binding(
    const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent_core::collection_embed_runner
