#include "agent/theater/handoff_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using kelvo_support::UniqueFd;

constexpr std::string_view kUnavailable = "theater_handoff_storage_unavailable";
constexpr std::uint64_t kMaxMediaBytes = 1ULL << 40;
constexpr std::string_view kMediaSuffix = ".media";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

}  // namespace

bool is_media_name(std::string_view name) {
  if (!kelvo_support::text::valid_utf8(name) || !name.ends_with(kMediaSuffix)) return false;
  const auto stem = name.substr(0, name.size() - kMediaSuffix.size());
  const auto id = kelvo_support::Uuid::parse(stem);
  return id && id->to_string() == stem;
}

StorageResult<UniqueFd> create_private_file(const fs::path& path) {
  auto fd = file_access::open_file(
      path, {.write = true, .create = true, .exclusive = true, .mode = 0600});
  if (!fd) return unavailable();
  return std::move(*fd);
}

// Judged on the descriptor alone: it is the file the name held when opened, and a FIFO or a link
// put there is refused without a wait.
StorageResult<UniqueFd> open_existing_private_file(const fs::path& path) {
  auto fd = file_access::open_file(path, {.write = true});
  if (!fd) return unavailable();
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || opened.st_nlink != 1 || !S_ISREG(opened.st_mode) ||
      (opened.st_mode & 0777) != 0600 ||
      static_cast<std::uint64_t>(opened.st_size) > kMaxMediaBytes || opened.st_uid != ::geteuid()) {
    return unavailable();
  }
  return std::move(*fd);
}

void cleanup_file(UniqueFd file, const fs::path& path) {
  file.reset();
  (void)file_access::remove_file(path);
}

StorageResult<UniqueFd> open_storage(const fs::path& directory) {
  const auto parent = directory.parent_path();
  if (!directory.has_relative_path() || parent.empty()) return unavailable();
  const auto private_directory = [](const fs::path& path, bool exact) {
    const auto seen = file_access::status(path);
    return seen && seen->kind == file_access::Kind::Directory && seen->owner == ::geteuid() &&
           (exact ? (seen->mode & 0777) == 0700 : (seen->mode & 0077) == 0);
  };
  if (!private_directory(parent, false)) return unavailable();
  // A directory already there keeps its mode, and is refused unless it is 0700.
  if (auto made = file_access::make_directory(
          directory, {.mode = 0700, .parents = false, .set_mode = false, .fresh = true});
      !made && made.error().sys_errno != EEXIST) {
    return unavailable();
  }
  if (!private_directory(directory, true)) return unavailable();
  const auto lock_path = directory / kBrokerLockName;
  StorageResult<UniqueFd> lock = std::unexpected(std::string(kUnavailable));
  // Only a lock file known to be absent is made; one that cannot be looked at is opened as it
  // stands, which says why it cannot be had.
  if (file_access::presence(lock_path) == false) lock = create_private_file(lock_path);
  if (!lock) lock = open_existing_private_file(lock_path);
  if (!lock) return lock;
  if (!kelvo_support::lock_within(lock->get(), std::chrono::milliseconds(0))) {
    return std::unexpected(std::string("theater_handoff_busy"));
  }

  const auto listing = file_access::list_directory(directory, kStorageEntryLimit);
  if (!listing) return unavailable();
  for (const auto& entry : *listing) {
    if (!is_media_name(entry.name)) continue;
    const auto leftover = directory / entry.name;
    auto media = open_existing_private_file(leftover);
    if (!media) return std::unexpected(std::move(media.error()));
    media->reset();
    if (!file_access::remove_file(leftover).value_or(false)) return unavailable();
  }
  return lock;
}

}  // namespace kelvo_agent::theater_handoff
