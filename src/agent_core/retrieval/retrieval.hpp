#pragma once

// The helpers of ask-time retrieval: the bounded best-k list of scored chunks, their similarity
// to the question, and the texts that hand the chosen passages to the model.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_agent_core::retrieval {

// Best first: score descending, then key ascending. Holds room for k + 1 entries from the start
// so offering never allocates.
template <class Key>
class TopK {
 public:
  TopK(std::size_t k, std::uint32_t floor) : k_(k), floor_(floor) {
    entries_.reserve(k == std::numeric_limits<std::size_t>::max() ? k : k + 1);
  }

  void offer(Key key, std::uint32_t score) {
    if (k_ == 0 || score < floor_) return;
    if (entries_.size() >= k_) {
      const auto& worst = entries_.back();
      if (worst.second > score) return;
      if (worst.second == score && !(key < worst.first)) return;
      entries_.pop_back();
    }
    auto at = entries_.begin();
    while (at != entries_.end() && !(at->second < score || (at->second == score && key < at->first))) {
      ++at;
    }
    entries_.insert(at, {std::move(key), score});
  }

  const std::vector<std::pair<Key, std::uint32_t>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Key, std::uint32_t>> entries_;
  std::size_t k_;
  std::uint32_t floor_;
};

// The key of a chunk: the shard's position among the shards searched, then the chunk's index.
struct ChunkKey {
  std::size_t shard = 0;
  std::size_t chunk = 0;
  friend auto operator<=>(const ChunkKey&, const ChunkKey&) = default;
};

// Similarity in thousandths, 0..=1000; none for vectors of different or zero length, or a zero
// vector. Summed in float32 without fused multiply-add, so every machine scores alike.
std::optional<std::uint32_t> cosine_milli(std::span<const float> a, std::span<const float> b);

struct PassageText {
  std::string_view collection_name;
  std::string_view source_name;
  std::string_view text;
};

std::string retrieval_system_turn(std::span<const PassageText> passages);

// "answered with {names} ({count} source[s])".
std::string citations_summary(std::span<const std::string> collection_names, std::uint64_t sources);

}  // namespace kelvo_agent_core::retrieval
