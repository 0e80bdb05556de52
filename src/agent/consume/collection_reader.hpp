#pragma once

// Which collection shard files this node holds, and the checked reading of one shard file
// ("kelvo.collection-shard/1": magic line, header line, text region, little-endian vectors).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/protocol/consumer_records.hpp"
#include "agent_core/runners/collection_embed_runner.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::collection_reader {

using ShardHeader = kelvo_agent_core::collection_embed_runner::ShardHeader;

inline constexpr std::uint64_t kMaxShardFileBytes = 64ULL * 1024 * 1024;

struct HeldShard {
  kelvo_support::Uuid collection_id;
  std::string collection_name;
  kelvo_support::Uuid source_id;
  std::string source_name;
  std::uint32_t shard_index = 0;
  std::string shard_file_sha256;  // as the hub listed it
  std::filesystem::path path;

  friend bool operator==(const HeldShard&, const HeldShard&) = default;
};

// The store file name of a holder's digest text ("<64 hex>.shard"), or nothing when the text is
// not a digest: the hub's value must never name a path outside the store.
std::optional<std::string> shard_file_name(std::string_view shard_file_sha256);

// The shards of ready sources of ready collections that list `node_id` as a holder, in listing
// order. Touches no file.
std::vector<HeldShard> held_shards(
    const kelvo_agent_core::protocol::ConsumeCollectionsResponse& listing,
    const kelvo_support::Uuid& node_id, const std::filesystem::path& store_directory);

class ShardReadError {
 public:
  enum class Kind { Io, TooLarge, NoHeaderLines, Magic, Header, Version, ChunkTable, Length };

  static ShardReadError io(int error_number);
  // Something at the path that is no shard file to open (a FIFO, a device, a link).
  static ShardReadError io(std::string_view refusal);
  static ShardReadError too_large(std::uint64_t size);
  static ShardReadError no_header_lines();
  static ShardReadError magic(std::string line);
  static ShardReadError header(std::string json_error);
  static ShardReadError version(std::string value);
  static ShardReadError chunk_table();
  // The described size is none when it does not fit 64 bits.
  static ShardReadError length(std::uint64_t file_size, std::string described);

  Kind which() const { return kind_; }
  // The short word retrieval puts into its refusal cause.
  std::string_view kind() const;
  std::string message() const;

 private:
  ShardReadError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct Shard {
  ShardHeader header;
  std::string texts;
  std::vector<float> vectors;

  // Blocking; opens nothing but `path`. The checks run in a fixed order and the first failure
  // decides the error.
  static std::expected<Shard, ShardReadError> read(const std::filesystem::path& path);
};

}  // namespace kelvo_agent::collection_reader
