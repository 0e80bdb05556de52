#include "agent/consume/collection_reader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "support/file_access.hpp"
#include "support/json_record.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace kelvo_agent::collection_reader {
namespace {

__extension__ typedef unsigned __int128 Wide;
constexpr std::string_view kMagic =
    kelvo_agent_core::collection_embed_runner::COLLECTION_SHARD_FILE_VERSION;
constexpr std::string_view kDigestPrefix = "sha256:";

bool lowercase_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string decimal(Wide value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::ranges::reverse(digits);
  return digits;
}

}  // namespace

std::optional<std::string> shard_file_name(std::string_view shard_file_sha256) {
  std::string_view digits = shard_file_sha256;
  if (digits.starts_with(kDigestPrefix)) digits.remove_prefix(kDigestPrefix.size());
  if (digits.size() != 64 || !lowercase_hex(digits)) return std::nullopt;
  return std::string(digits) + ".shard";
}

std::vector<HeldShard> held_shards(
    const kelvo_agent_core::protocol::ConsumeCollectionsResponse& listing,
    const kelvo_support::Uuid& node_id, const std::filesystem::path& store_directory) {
  std::vector<HeldShard> held;
  for (const auto& collection : listing.collections) {
    if (collection.state != "ready") continue;
    for (const auto& source : collection.sources) {
      if (source.state != "ready") continue;
      for (const auto& shard : source.shards) {
        for (const auto& holder : shard.holders) {
          if (holder.node_id != node_id) continue;
          auto name = shard_file_name(holder.shard_file_sha256);
          if (!name) continue;
          held.push_back(HeldShard{.collection_id = collection.collection_id,
                                   .collection_name = collection.name,
                                   .source_id = source.source_id,
                                   .source_name = source.name,
                                   .shard_index = shard.shard_index,
                                   .shard_file_sha256 = holder.shard_file_sha256,
                                   .path = store_directory / *name});
        }
      }
    }
  }
  return held;
}

ShardReadError ShardReadError::io(int error_number) {
  return {Kind::Io, kelvo_support::os_error_text(error_number)};
}
ShardReadError ShardReadError::io(std::string_view refusal) {
  return {Kind::Io, std::string(refusal)};
}
ShardReadError ShardReadError::too_large(std::uint64_t size) {
  return {Kind::TooLarge, std::to_string(size)};
}
ShardReadError ShardReadError::no_header_lines() { return {Kind::NoHeaderLines, {}}; }
ShardReadError ShardReadError::magic(std::string line) { return {Kind::Magic, std::move(line)}; }
ShardReadError ShardReadError::header(std::string json_error) {
  return {Kind::Header, std::move(json_error)};
}
ShardReadError ShardReadError::version(std::string value) {
  return {Kind::Version, std::move(value)};
}
ShardReadError ShardReadError::chunk_table() { return {Kind::ChunkTable, {}}; }
ShardReadError ShardReadError::length(std::uint64_t file_size, std::string described) {
  return {Kind::Length, std::to_string(file_size) + " bytes but its header describes " + described};
}

std::string_view ShardReadError::kind() const {
  switch (kind_) {
    case Kind::Io:
      return "io";
    case Kind::TooLarge:
      return "too_large";
    case Kind::NoHeaderLines:
      return "no_header_lines";
    case Kind::Magic:
      return "magic";
    case Kind::Header:
      return "header";
    case Kind::Version:
      return "version";
    case Kind::ChunkTable:
      return "chunk_table";
    case Kind::Length:
      return "length";
  }
  return "io";
}

std::string ShardReadError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "the shard file could not be read: " + detail_;
    case Kind::TooLarge:
      return "the shard file is " + detail_ + " bytes, above the bound";
    case Kind::NoHeaderLines:
      return "the shard file has no header lines";
    case Kind::Magic:
      return "the shard file's magic is " + kelvo_support::text::debug_quoted(detail_);
    case Kind::Header:
      return "the shard file's header does not parse: " + detail_;
    case Kind::Version:
      return "the shard file's version is " + kelvo_support::text::debug_quoted(detail_);
    case Kind::ChunkTable:
      return "the shard file's chunk table points outside its texts";
    case Kind::Length:
      return "the shard file is " + detail_;
  }
  return {};
}

std::expected<Shard, ShardReadError> Shard::read(const std::filesystem::path& path) {
  namespace file_access = kelvo_support::file_access;
  // A link in the store is followed to its shard; the open never waits, so a FIFO or a device
  // there, named directly or through a link, is refused on its descriptor.
  file_access::Status opened;
  auto loaded = file_access::read_file(
      path, {.max_bytes = kMaxShardFileBytes, .links = file_access::Links::Follow}, &opened);
  if (!loaded) {
    const auto& failure = loaded.error();
    if (failure.kind == file_access::FileError::TooLarge) {
      // Past the bound when opened, or grown past it while read.
      return std::unexpected(ShardReadError::too_large(
          opened.size > kMaxShardFileBytes ? opened.size : kMaxShardFileBytes + 1));
    }
    if (failure.sys_errno != 0) return std::unexpected(ShardReadError::io(failure.sys_errno));
    return std::unexpected(ShardReadError::io(file_access::message(failure.kind)));
  }
  const std::string& bytes = *loaded;

  const std::size_t first = bytes.find('\n');
  if (first == std::string::npos) return std::unexpected(ShardReadError::no_header_lines());
  std::string magic = kelvo_support::text::decode_lossy(std::string_view(bytes).substr(0, first));
  if (magic != kMagic) return std::unexpected(ShardReadError::magic(std::move(magic)));
  const std::size_t second = bytes.find('\n', first + 1);
  if (second == std::string::npos) return std::unexpected(ShardReadError::no_header_lines());

  auto header = kelvo_support::json::read<ShardHeader>(
      std::string_view(bytes).substr(first + 1, second - first - 1));
  if (!header) return std::unexpected(ShardReadError::header(header.error().to_string()));
  if (header->schema_version != kMagic) {
    return std::unexpected(ShardReadError::version(header->schema_version));
  }

  // Exact sums: no hub or writer value can wrap a check into passing.
  Wide texts_total = 0;
  for (const auto& entry : header->chunks) texts_total += entry.text_length;
  for (const auto& entry : header->chunks) {
    if (Wide{entry.text_offset} + entry.text_length > texts_total) {
      return std::unexpected(ShardReadError::chunk_table());
    }
  }
  const Wide floats = Wide{header->chunks.size()} * header->dimensions;
  const Wide described = Wide{second} + 1 + texts_total + floats * 4;
  if (described != bytes.size()) {
    return std::unexpected(ShardReadError::length(bytes.size(), decimal(described)));
  }

  Shard shard;
  const std::size_t text_start = second + 1;
  const auto text_bytes = static_cast<std::size_t>(texts_total);
  shard.texts.assign(bytes, text_start, text_bytes);
  const auto count = static_cast<std::size_t>(floats);
  shard.vectors.resize(count);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data()) + text_start + text_bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = raw + i * 4;
    const std::uint32_t word = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                               (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    shard.vectors[i] = std::bit_cast<float>(word);
  }
  shard.header = std::move(*header);
  return shard;
}

}  // namespace kelvo_agent::collection_reader
