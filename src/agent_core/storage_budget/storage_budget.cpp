#include "agent_core/storage_budget/storage_budget.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "support/text.hpp"

namespace kelvo_agent_core::storage_budget {
namespace {

using kelvo_support::text::saturating_add;

struct DirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Takes the descriptor over; none when it cannot be listed.
Listing open_listing(int fd) {
  if (fd < 0) return {};
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return {};
  }
  return Listing(listing);
}

bool dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

WallTime wall_time_of(const timespec& time) {
  return WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// The regular files among the first `bound` entries of `directory`, links not followed, whose
// names are UTF-8 text.
std::vector<ReclaimCandidate> top_level_files(const std::filesystem::path& directory,
                                              std::size_t bound) {
  std::vector<ReclaimCandidate> files;
  auto listing = open_listing(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return files;
  std::size_t examined = 0;
  while (examined < bound) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    if (dot_entry(entry->d_name)) continue;
    ++examined;
    struct stat info {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string_view name(entry->d_name);
    if (!S_ISREG(info.st_mode) || !kelvo_support::text::valid_utf8(name)) continue;
    files.push_back(ReclaimCandidate{directory / name, wall_time_of(info.st_mtim),
                                     static_cast<std::uint64_t>(info.st_size)});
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
  return bytes_under_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), depth);
}

std::uint64_t Walk::bytes_under_fd(int directory_fd, std::uint32_t depth) {
  auto listing = open_listing(directory_fd);
  if (!listing) return 0;
  std::uint64_t sum = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (dot_entry(entry->d_name)) continue;
    // Every enclosing level ends too, at its own next entry.
    if (entries_ >= entry_bound_) {
      truncated_ = true;
      return sum;
    }
    ++entries_;
    const int fd = ::dirfd(listing.get());
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth + 1 > kDepthBound) {
        truncated_ = true;
        continue;
      }
      const int inner =
          ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      sum = saturating_add(sum, bytes_under_fd(inner, depth + 1));
    } else if (S_ISREG(info.st_mode)) {
      sum = saturating_add(sum, static_cast<std::uint64_t>(info.st_size));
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
    if (::unlink(candidate.path.c_str()) != 0) continue;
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
