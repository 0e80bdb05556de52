#include "agent/theater/handoff_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "support/file_lock.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

namespace fs = std::filesystem;
using kelvo_support::UniqueFd;

constexpr std::string_view kUnavailable = "theater_handoff_storage_unavailable";
constexpr std::uint64_t kMaxMediaBytes = 1ULL << 40;
constexpr std::string_view kMediaSuffix = ".media";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool is_media_name(std::string_view name) {
  if (!kelvo_support::text::valid_utf8(name) || !name.ends_with(kMediaSuffix)) return false;
  const auto stem = name.substr(0, name.size() - kMediaSuffix.size());
  const auto id = kelvo_support::Uuid::parse(stem);
  return id && id->to_string() == stem;
}

StorageResult<UniqueFd> create_private_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return unavailable();
  return fd;
}

StorageResult<UniqueFd> open_existing_private_file(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return unavailable();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return unavailable();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_nlink != 1 || !S_ISREG(opened.st_mode) ||
      (opened.st_mode & 0777) != 0600 ||
      static_cast<std::uint64_t>(opened.st_size) > kMaxMediaBytes || opened.st_uid != ::geteuid() ||
      opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return unavailable();
  }
  return fd;
}

void cleanup_file(UniqueFd file, const fs::path& path) {
  file.reset();
  ::unlink(path.c_str());
}

StorageResult<UniqueFd> open_storage(const fs::path& directory) {
  const auto parent = directory.parent_path();
  if (!directory.has_relative_path() || parent.empty()) return unavailable();
  struct stat status {};
  if (::lstat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
    return unavailable();
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return unavailable();
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      (status.st_mode & 0777) != 0700 || status.st_uid != ::geteuid()) {
    return unavailable();
  }
  const auto lock_path = directory / kBrokerLockName;
  StorageResult<UniqueFd> lock = std::unexpected(std::string(kUnavailable));
  if (::stat(lock_path.c_str(), &status) != 0) lock = create_private_file(lock_path);
  if (!lock) lock = open_existing_private_file(lock_path);
  if (!lock) return lock;
  if (!kelvo_support::lock_within(lock->get(), std::chrono::milliseconds(0))) {
    return std::unexpected(std::string("theater_handoff_busy"));
  }

  const std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) return unavailable();
  std::size_t seen = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return unavailable();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kStorageEntryLimit) return unavailable();
    if (!is_media_name(name)) continue;
    const auto leftover = directory / name;
    auto media = open_existing_private_file(leftover);
    if (!media) return std::unexpected(std::move(media.error()));
    media->reset();
    if (::unlink(leftover.c_str()) != 0) return unavailable();
  }
  return lock;
}

}  // namespace kelvo_agent::theater_handoff
