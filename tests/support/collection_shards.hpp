#pragma once

// Collection shard files in a daemon's store and the hub's listing of their collections, for
// tests that answer with knowledge: one "kelvo.collection-shard/1" file per collection.

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_test::collection_shards {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The node the fixtures' identities name, and the embedder every listed collection was built with.
inline constexpr std::string_view kNode = "11111111-2222-4333-8444-555555555555";
inline const std::string kEmbedder = "sha256:" + std::string(64, 'e');

// Ids of the listed collections and their sources: one hexadecimal digit each.
inline std::string collection_id(char letter) {
  return std::string(8, letter) + "-1111-4111-8111-111111111111";
}
inline std::string source_id(char letter) {
  return std::string(8, letter) + "-2222-4222-8222-222222222222";
}

inline std::vector<std::uint8_t> float_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (const float value : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

// A vector of width `width` whose cosine with the question (1, 0, ...) is `cosine`.
inline std::vector<float> at_cosine(double cosine, std::uint32_t width = 4) {
  std::vector<float> vector(width, 0.0f);
  vector[0] = static_cast<float>(cosine);
  if (width > 1) vector[1] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return vector;
}

struct Chunk {
  std::string text;
  std::vector<float> vector;
};

struct ShardFile {
  fs::path path;
  std::string digest_hex;
  std::uint64_t size = 0;
};

// One "kelvo.collection-shard/1" file in the store, named after its digest.
inline ShardFile write_shard(const fs::path& store, char collection, std::uint32_t width,
                      const std::vector<Chunk>& chunks, const std::string& magic = "") {
  bj::array entries;
  std::string texts;
  std::vector<float> vectors;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    entries.push_back(bj::object{{"index", i},
                                   {"offset", i * 100},
                                   {"length", 100},
                                   {"sha256", "sha256:" + std::string(63, 'a') +
                                                  static_cast<char>('0' + i)},
                                   {"textOffset", texts.size()},
                                   {"textLength", chunks[i].text.size()}});
    texts += chunks[i].text;
    vectors.insert(vectors.end(), chunks[i].vector.begin(), chunks[i].vector.end());
  }
  const bj::object header{{"schemaVersion", "kelvo.collection-shard/1"},
                            {"collectionId", collection_id(collection)},
                            {"sourceId", source_id(collection)},
                            {"shardIndex", 0},
                            {"shardCount", 1},
                            {"chunkerDigest", "sha256:" + std::string(64, 'c')},
                            {"embedderDigest", kEmbedder},
                            {"chunkBytes", 512},
                            {"normalizedSha256", std::string(64, 'd')},
                            {"chunkManifestSha256", std::string(64, 'f')},
                            {"sourceChunks", chunks.size()},
                            {"dimensions", width},
                            {"chunks", std::move(entries)}};
  std::string bytes = (magic.empty() ? "kelvo.collection-shard/1" : magic) + "\n" +
                      bj::serialize(header) + "\n" + texts;
  const auto floats = float_bytes(vectors);
  bytes.append(floats.begin(), floats.end());
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
  ShardFile file;
  file.digest_hex = kelvo_support::hex::encode(kelvo_support::crypto::sha256(raw));
  file.path = store / (file.digest_hex + ".shard");
  file.size = bytes.size();
  fs::create_directories(store);
  std::ofstream(file.path, std::ios::binary) << bytes;
  return file;
}

inline bj::object collection_json(char letter, const std::string& name, const std::string& state,
                             std::uint32_t width, const std::optional<ShardFile>& shard,
                             std::string_view holder = kNode,
                             const std::string& embedder = kEmbedder) {
  bj::array holders;
  if (shard) {
    holders.push_back(bj::object{{"nodeId", holder},
                                   {"shardFileSha256", "sha256:" + shard->digest_hex},
                                   {"shardFileBytes", shard->size},
                                   {"vectorsSha256", std::string(64, '0')},
                                   {"sealedFileId", nullptr},
                                   {"heldAt", "2026-12-01T00:00:00Z"}});
  }
  bj::array shards{bj::object{{"shardIndex", 0}, {"holders", std::move(holders)}}};
  bj::array sources{bj::object{{"sourceId", source_id(letter)},
                                   {"name", name + "-source"},
                                   {"sizeBytes", 1000},
                                   {"shardCount", 1},
                                   {"chunkCount", 3},
                                   {"state", "ready"},
                                   {"failureCause", nullptr},
                                   {"shards", std::move(shards)}}};
  return bj::object{{"collectionId", collection_id(letter)},
                      {"name", name},
                      {"embedderDigest", embedder},
                      {"chunkerDigest", "sha256:" + std::string(64, 'c')},
                      {"dimensions", width},
                      {"state", state},
                      {"createdAt", "2026-12-01T00:00:00Z"},
                      {"sources", std::move(sources)}};
}

}  // namespace kelvo_test::collection_shards
