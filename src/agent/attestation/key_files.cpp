#include "agent/attestation/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/file_lock.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::key_files {
namespace {

using kelvo_support::UniqueFd;

std::unexpected<ReadFailure> refuse(ReadRefusal refusal, int sys_errno = 0) {
  return std::unexpected(ReadFailure{refusal, sys_errno});
}

UniqueFd open_directory(const std::filesystem::path& directory) {
  return UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::expected<std::string, ReadFailure> read_private(const std::filesystem::path& directory,
                                                     std::string_view name, std::size_t max_bytes) {
  namespace pf = kelvo_support::private_file;
  auto content = pf::read_guarded(directory / name, max_bytes);
  if (content) return std::move(*content);
  const auto& failure = content.error();
  switch (failure.kind) {
    case pf::FileError::NotFound:
      return refuse(ReadRefusal::Missing, failure.sys_errno);
    case pf::FileError::SymbolicLink:
    case pf::FileError::NotRegularFile:
      return refuse(ReadRefusal::NotRegular, failure.sys_errno);
    case pf::FileError::SeveralLinks:
      return refuse(ReadRefusal::SeveralLinks);
    case pf::FileError::ForeignOwner:
      return refuse(ReadRefusal::ForeignOwner);
    // A key in a directory that others may enter or rename in is no more private than the file.
    case pf::FileError::FileNotPrivate:
    case pf::FileError::DirectoryNotPrivate:
      return refuse(ReadRefusal::NotPrivate);
    case pf::FileError::TooLarge:
      return refuse(ReadRefusal::TooLarge);
    case pf::FileError::InvalidPath:
      return refuse(ReadRefusal::Os, EINVAL);
    case pf::FileError::DirectoryNotReal:
    case pf::FileError::Io:
      break;
  }
  return refuse(ReadRefusal::Os, failure.sys_errno != 0 ? failure.sys_errno : EIO);
}

int write_private(const std::filesystem::path& directory, std::string_view name,
                  std::string_view content, bool replace) {
  namespace pf = kelvo_support::private_file;
  const auto path = directory / name;
  const auto written = replace ? pf::write_atomic(path, content) : pf::create_once(path, content);
  if (written) return 0;
  if (written.error().sys_errno != 0) return written.error().sys_errno;
  switch (written.error().kind) {
    case pf::FileError::InvalidPath:
      return EINVAL;
    case pf::FileError::NotFound:
      return ENOENT;
    case pf::FileError::DirectoryNotReal:
      return ENOTDIR;
    default:
      return EIO;
  }
}

int install(const std::filesystem::path& directory, std::string_view from, std::string_view to) {
  UniqueFd dir = open_directory(directory);
  if (!dir.valid()) return errno;
  const std::string source(from);
  const std::string target(to);
  if (::renameat(dir.get(), source.c_str(), dir.get(), target.c_str()) != 0) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return 0;
}

int remove(const std::filesystem::path& directory, std::string_view name) {
  UniqueFd dir = open_directory(directory);
  if (!dir.valid()) return errno == ENOENT ? 0 : errno;
  const std::string target(name);
  if (::unlinkat(dir.get(), target.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

std::string os_text(int sys_errno) { return std::strerror(sys_errno); }

std::expected<DirectoryLock, int> DirectoryLock::acquire(const std::filesystem::path& directory,
                                                         std::string_view name) {
  UniqueFd dir = open_directory(directory);
  if (!dir.valid()) return std::unexpected(errno);
  const std::string lock_name(name);
  UniqueFd fd(
      ::openat(dir.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  if (auto locked = kelvo_support::lock_within(fd.get(), kelvo_support::kStateLockPatience);
      !locked) {
    return std::unexpected(locked.error().busy ? EWOULDBLOCK : locked.error().error_number);
  }
  return DirectoryLock(std::move(fd));
}

std::string pretty(std::string_view compact_json) {
  return kelvo_support::json::write_indented(kelvo_support::json::value_from_compact(compact_json),
                                             false);
}

}  // namespace kelvo_agent::key_files
