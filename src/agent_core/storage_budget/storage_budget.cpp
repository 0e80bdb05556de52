#include "agent_core/storage_budget/storage_budget.hpp"

#include <algorithm>
#include <string_view>

#include "support/file_access.hpp"
#include "support/text.hpp"

namespace kelvo_agent_core::storage_budget {
namespace {

namespace file_access = kelvo_support::file_access;
using kelvo_support::text::saturating_add;

WallTime wall_time_of(const file_access::Status& status) {
  return WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(status.modified_seconds) +
      std::chrono::nanoseconds(status.modified_nanoseconds)));
}

// The regular files among the first `bound` entries of `directory`, links not followed, whose
// names are UTF-8 text.
std::vector<ReclaimCandidate> top_level_files(const std::filesystem::path& directory,
                                              std::size_t bound) {
  std::vector<ReclaimCandidate> files;
  // The store directory itself may be a link the owner made to another disk.
  const auto listed = file_access::list_entries(
      directory, {.max_entries = bound, .links = file_access::Links::Follow});
  if (!listed) return files;
  for (const file_access::Entry& entry : listed->entries) {
    const std::filesystem::path path = directory / entry.name;
    const auto info = file_access::status(path);
    if (!info) continue;
    if (info->kind != file_access::Kind::Regular || !kelvo_support::text::valid_utf8(entry.name)) {
      continue;
    }
    files.push_back(ReclaimCandidate{path, wall_time_of(*info), info->size});
  }
  return files;
}

void oldest_first(std::vector<ReclaimCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ReclaimCandidate& a, const ReclaimCandidate& b) {
                     if (a.modified != b.modified) return a.modified < b.modified;
                     return a.path.compare(b.path) < 0;
                   });
}

}  // namespace

PoolStores PoolStores::beside(const std::filesystem::path& base) {
  return PoolStores{base / "lan-blobs", base / "llm-models", base / "lan-incoming",
                    base / "collection-shards"};
}

std::uint64_t PoolStoreUsage::used_bytes() const {
  return saturating_add(saturating_add(lan_blobs_bytes, llm_models_bytes),
                        saturating_add(lan_incoming_bytes, collection_shards_bytes));
}

std::uint64_t Walk::bytes_under(const std::filesystem::path& directory, std::uint32_t depth) {
  if (depth > kDepthBound) {
    truncated_ = true;
    return 0;
  }
  // A store directory may be a link the owner made to another disk; nothing below it is
  // followed.
  const auto links = depth == 0 ? file_access::Links::Follow : file_access::Links::Refuse;
  // Never more entries than the walk has left, and one more to tell that it ran out.
  const std::uint64_t left = entries_ >= entry_bound_ ? 0 : entry_bound_ - entries_;
  const std::size_t room = left >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(left) + 1;
  const auto listed = file_access::list_entries(directory, {.max_entries = room, .links = links});
  if (!listed) return 0;
  std::uint64_t sum = 0;
  for (const file_access::Entry& entry : listed->entries) {
    // Every enclosing level ends too, at its own next entry.
    if (entries_ >= entry_bound_) {
      truncated_ = true;
      return sum;
    }
    ++entries_;
    const std::filesystem::path path = directory / entry.name;
    const auto info = file_access::status(path);
    if (!info) continue;
    if (info->kind == file_access::Kind::Directory) {
      if (depth + 1 > kDepthBound) {
        truncated_ = true;
        continue;
      }
      sum = saturating_add(sum, bytes_under(path, depth + 1));
    } else if (info->kind == file_access::Kind::Regular) {
      sum = saturating_add(sum, info->size);
    }
  }
  return sum;
}

PoolStoreUsage account_pool_stores(const PoolStores& stores, std::uint64_t entry_bound) {
  Walk walk(entry_bound);
  PoolStoreUsage usage;
  usage.lan_blobs_bytes = walk.bytes_under(stores.lan_blobs, 0);
  usage.llm_models_bytes = walk.bytes_under(stores.llm_models, 0);
  usage.lan_incoming_bytes = walk.bytes_under(stores.lan_incoming, 0);
  usage.collection_shards_bytes = walk.bytes_under(stores.collection_shards, 0);
  usage.entries_scanned = walk.entries();
  usage.truncated = walk.truncated();
  return usage;
}

std::vector<ReclaimCandidate> stale_incoming_candidates(const std::filesystem::path& directory,
                                                        WallTime now, std::size_t listing_bound) {
  const WallTime cutoff = now - kStaleAge;
  auto files = top_level_files(directory, listing_bound);
  std::erase_if(files, [cutoff](const ReclaimCandidate& file) { return file.modified > cutoff; });
  oldest_first(files);
  return files;
}

std::vector<ReclaimCandidate> model_reclaim_candidates(
    const std::filesystem::path& directory, const std::optional<std::filesystem::path>& spare,
    std::size_t listing_bound) {
  auto files = top_level_files(directory, listing_bound);
  std::erase_if(files, [](const ReclaimCandidate& file) {
    return !file.path.filename().native().ends_with(".gguf");
  });
  oldest_first(files);
  if (spare) {
    std::erase_if(files, [&spare](const ReclaimCandidate& file) { return file.path == *spare; });
  }
  return files;
}

Reclaimed reclaim_files(const std::vector<ReclaimCandidate>& candidates, std::uint64_t target) {
  Reclaimed reclaimed;
  for (const auto& candidate : candidates) {
    if (reclaimed.freed_bytes >= target) break;
    if (const auto removed = file_access::remove_file(candidate.path); !removed || !*removed) {
      continue;
    }
    reclaimed.freed_bytes = saturating_add(reclaimed.freed_bytes, candidate.bytes);
    ++reclaimed.files_removed;
  }
  return reclaimed;
}

Reclaimed reclaim_over_budget(const PoolStores& stores, std::uint64_t needed, WallTime now) {
  auto reclaimed = reclaim_files(stale_incoming_candidates(stores.lan_incoming, now), needed);
  if (reclaimed.freed_bytes < needed) {
    const auto models = reclaim_files(model_reclaim_candidates(stores.llm_models, std::nullopt),
                                      needed - reclaimed.freed_bytes);
    reclaimed.freed_bytes = saturating_add(reclaimed.freed_bytes, models.freed_bytes);
    reclaimed.files_removed += models.files_removed;
  }
  return reclaimed;
}

}  // namespace kelvo_agent_core::storage_budget
