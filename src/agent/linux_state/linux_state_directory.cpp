#include "agent/linux_state/linux_state_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/private_file.hpp"
#include "support/uuid.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const auto text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

struct WipeOnExit {
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit() { kelvo_support::wipe_bytes(bytes); }
};

bool private_mode(mode_t mode) { return (mode & 0077) == 0; }

CustodyError from_failure(const file_access::FileFailure& failure) {
  return failure.kind == file_access::FileError::NotFound ? CustodyError::Missing
                                                          : CustodyError::Unavailable;
}

std::expected<fs::path, CustodyError> canonical_of(const fs::path& path) {
  auto canonical = file_access::resolve(path);
  if (!canonical) return std::unexpected(from_failure(canonical.error()));
  return std::move(*canonical);
}

std::expected<void, CustodyError> fsync_fd(int fd, CustodyError on_failure) {
  if (::fsync(fd) != 0) return std::unexpected(on_failure);
  return {};
}

}  // namespace

std::string_view message(CustodyError error) {
  switch (error) {
    case CustodyError::Missing:
      return "Linux credential custody item is missing";
    case CustodyError::Locked:
      return "Linux credential custody is locked";
    case CustodyError::Unavailable:
      return "Linux credential custody is unavailable";
    case CustodyError::Ambiguous:
      return "Linux credential custody lookup is ambiguous";
    case CustodyError::Invalid:
      return "Linux credential custody state is invalid";
    case CustodyError::Conflict:
      return "Linux credential custody has a conflicting operation";
    case CustodyError::PromptRequired:
      return "Linux credential custody requires manual keyring interaction";
    case CustodyError::OutcomeUnknown:
      return "Linux credential custody mutation outcome is unknown; preserve recovery state";
    case CustodyError::RecoveryRequired:
      return "Linux credential custody migration requires explicit reconciliation";
  }
  return "Linux credential custody failed";
}

std::string_view debug_name(CustodyError error) {
  switch (error) {
    case CustodyError::Missing:
      return "Missing";
    case CustodyError::Locked:
      return "Locked";
    case CustodyError::Unavailable:
      return "Unavailable";
    case CustodyError::Ambiguous:
      return "Ambiguous";
    case CustodyError::Invalid:
      return "Invalid";
    case CustodyError::Conflict:
      return "Conflict";
    case CustodyError::PromptRequired:
      return "PromptRequired";
    case CustodyError::OutcomeUnknown:
      return "OutcomeUnknown";
    case CustodyError::RecoveryRequired:
      return "RecoveryRequired";
  }
  return "Unknown";
}

CustodyError from_errno(int error_number) {
  return error_number == ENOENT ? CustodyError::Missing : CustodyError::Unavailable;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

std::expected<Directory, CustodyError> Directory::open(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(CustodyError::Invalid);
  auto canonical = canonical_of(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (!same_components(*canonical, path)) return std::unexpected(CustodyError::Invalid);
  auto fd = file_access::open_directory(path);
  if (!fd) return std::unexpected(from_failure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISDIR(st.st_mode) || !private_mode(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(CustodyError::Invalid);
  }
  Directory dir(path, std::move(*fd));
  if (auto ok = dir.recheck(); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<void, CustodyError> Directory::recheck() const {
  const auto by_path = file_access::status(path_);
  if (!by_path) return std::unexpected(from_failure(by_path.error()));
  struct stat held {};
  if (::fstat(fd_.get(), &held) != 0) return std::unexpected(from_errno(errno));
  if (by_path->kind != file_access::Kind::Directory || !private_mode(by_path->mode) ||
      by_path->identity.device != held.st_dev || by_path->identity.inode != held.st_ino ||
      by_path->owner != ::geteuid()) {
    return std::unexpected(CustodyError::Conflict);
  }
  auto canonical = canonical_of(path_);
  if (!canonical) return std::unexpected(canonical.error());
  if (!same_components(*canonical, path_)) return std::unexpected(CustodyError::Conflict);
  return {};
}

std::expected<FileDescriptor, CustodyError> Directory::open_lock(std::string_view name) const {
  auto lock = open_file(name, true);
  if (lock) {
    if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  } else if (lock.error() == CustodyError::Unavailable) {
    // Another process made it first.
    lock = open_file(name, false);
  }
  if (!lock) return std::unexpected(lock.error());
  struct stat st {};
  if (::fstat(lock->get(), &st) != 0) return std::unexpected(from_errno(errno));
  if (st.st_size != 0) return std::unexpected(CustodyError::Invalid);
  return lock;
}

std::expected<FileDescriptor, CustodyError> Directory::open_file(std::string_view name,
                                                                 bool create) const {
  if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
  if (!valid_name(name)) return std::unexpected(CustodyError::Invalid);
  auto fd = file_access::open_file_at(
      fd_.get(), std::string(name),
      {.write = true, .create = create, .exclusive = create, .mode = 0600});
  if (!fd) {
    // Opened but no regular file: it fails the checks below as it always did.
    if (fd.error().kind == file_access::FileError::NotRegularFile && fd.error().sys_errno == 0) {
      return std::unexpected(CustodyError::Invalid);
    }
    return std::unexpected(from_failure(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxCustodyFile) ||
      st.st_nlink != 1 || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) {
    return std::unexpected(CustodyError::Invalid);
  }
  if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

std::expected<kelvo_support::SecretBytes, CustodyError> Directory::read(
    std::string_view name) const {
  auto fd = open_file(name, false);
  if (!fd) return std::unexpected(fd.error());
  // One byte past the bound tells an oversized file from one of exactly the bound.
  std::vector<std::uint8_t> buffer(kMaxCustodyFile + 1);
  const WipeOnExit wipe{buffer};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto n = ::read(fd->get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxCustodyFile) return std::unexpected(CustodyError::Invalid);
  if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
  return kelvo_support::SecretBytes::copy_of(std::span(buffer).first(filled));
}

std::expected<void, CustodyError> Directory::write(std::string_view name,
                                                   std::span<const std::uint8_t> bytes,
                                                   bool create_new) const {
  if (bytes.size() > kMaxCustodyFile) return std::unexpected(CustodyError::Invalid);
  if (!create_new) {
    auto existing = open_file(name, false);
    if (!existing) return std::unexpected(existing.error());
  }
  if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
  std::optional<CustodyError> refused;
  auto written = kelvo_support::private_file::write_durable(
      fd_.get(), name, bytes, {.replace = !create_new, .before_move = [&](int, const std::string&) {
                                 if (auto ok = recheck(); !ok) refused = ok.error();
                                 return refused ? EAGAIN : 0;
                               }});
  if (!written) {
    if (refused) return std::unexpected(*refused);
    return std::unexpected(from_errno(written.error().sys_errno));
  }
  // In place but maybe not durable: the caller keeps its recovery state, as for any doubt.
  if (written->durability_in_doubt() || !recheck()) {
    return std::unexpected(CustodyError::OutcomeUnknown);
  }
  return {};
}

std::expected<bool, CustodyError> Directory::exists(std::string_view name) const {
  auto fd = open_file(name, false);
  if (fd) return true;
  if (fd.error() == CustodyError::Missing) return false;
  return std::unexpected(fd.error());
}

std::expected<void, CustodyError> Directory::remove(std::string_view name) const {
  {
    auto fd = open_file(name, false);
    if (!fd) return std::unexpected(fd.error());
  }
  if (auto ok = recheck(); !ok) return ok;
  auto removed = file_access::remove_file_at(fd_.get(), std::string(name));
  if (!removed) return std::unexpected(CustodyError::Unavailable);
  if (!*removed) return std::unexpected(CustodyError::Missing);
  return fsync_fd(fd_.get(), CustodyError::OutcomeUnknown);
}

std::expected<void, CustodyError> Directory::sync() const {
  if (::fsync(fd_.get()) != 0) return std::unexpected(from_errno(errno));
  return {};
}

std::expected<void, CustodyError> lock_within(const FileDescriptor& lock) {
  if (!kelvo_support::lock_within(lock.get(), std::chrono::seconds(1))) {
    return std::unexpected(CustodyError::Conflict);
  }
  return {};
}

}  // namespace kelvo_agent::linux_state
