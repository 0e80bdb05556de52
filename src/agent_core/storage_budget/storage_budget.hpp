#pragma once

// The node's pool stores inside its state directory: how much they hold, and which of their files
// may go when they hold more than the owner's storage budget. No state of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelvo_agent_core::storage_budget {

// Directories deeper than this below a store are not read.
inline constexpr std::uint32_t kDepthBound = 8;
// Directory entries examined per accounting, over the four stores together.
inline constexpr std::uint64_t kEntryBound = 65536;
// Entries examined per candidate listing.
inline constexpr std::size_t kListingBound = 65536;
// An incoming file this old or older is stale.
inline constexpr std::chrono::seconds kStaleAge{3600};

using WallTime = std::chrono::system_clock::time_point;

struct PoolStores {
  std::filesystem::path lan_blobs;
  std::filesystem::path llm_models;
  std::filesystem::path lan_incoming;
  std::filesystem::path collection_shards;

  static PoolStores beside(const std::filesystem::path& base);
};

struct PoolStoreUsage {
  std::uint64_t lan_blobs_bytes = 0;
  std::uint64_t llm_models_bytes = 0;
  std::uint64_t lan_incoming_bytes = 0;
  std::uint64_t collection_shards_bytes = 0;
  std::uint64_t entries_scanned = 0;
  bool truncated = false;

  // The four sizes added, saturating.
  std::uint64_t used_bytes() const;
  friend bool operator==(const PoolStoreUsage&, const PoolStoreUsage&) = default;
};

// The bounds of one measurement, shared by every store it measures. Symbolic links are never
// followed below the directory a measurement starts from.
class Walk {
 public:
  explicit Walk(std::uint64_t entry_bound = kEntryBound) : entry_bound_(entry_bound) {}

  // Bytes of the regular files under `directory`, which lies `depth` levels below a store.
  std::uint64_t bytes_under(const std::filesystem::path& directory, std::uint32_t depth);

  std::uint64_t entries() const { return entries_; }
  bool truncated() const { return truncated_; }

 private:
  std::uint64_t entry_bound_;
  std::uint64_t entries_ = 0;
  bool truncated_ = false;
};

// lan-blobs, llm-models, lan-incoming and collection-shards, in that order, in one walk.
PoolStoreUsage account_pool_stores(const PoolStores& stores,
                                   std::uint64_t entry_bound = kEntryBound);

struct ReclaimCandidate {
  std::filesystem::path path;
  WallTime modified;
  std::uint64_t bytes = 0;

  friend bool operator==(const ReclaimCandidate&, const ReclaimCandidate&) = default;
};

// Regular top-level files at least an hour old at `now`, oldest first, ties by path.
std::vector<ReclaimCandidate> stale_incoming_candidates(const std::filesystem::path& directory,
                                                        WallTime now,
                                                        std::size_t listing_bound = kListingBound);

// Regular top-level ".gguf" files of any age, oldest first, ties by path; `spare` is kept.
std::vector<ReclaimCandidate> model_reclaim_candidates(
    const std::filesystem::path& directory, const std::optional<std::filesystem::path>& spare,
    std::size_t listing_bound = kListingBound);

struct Reclaimed {
  std::uint64_t freed_bytes = 0;
  std::uint64_t files_removed = 0;

  friend bool operator==(const Reclaimed&, const Reclaimed&) = default;
};

// Deletes candidates in order until `target` bytes are freed; a file that cannot be deleted is
// skipped and counts nothing.
Reclaimed reclaim_files(const std::vector<ReclaimCandidate>& candidates, std::uint64_t target);

// Frees `needed` bytes: stale incoming files first, then models.
Reclaimed reclaim_over_budget(const PoolStores& stores, std::uint64_t needed, WallTime now);

}  // namespace kelvo_agent_core::storage_budget
