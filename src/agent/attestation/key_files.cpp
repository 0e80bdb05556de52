#include "agent/attestation/key_files.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::key_files {
namespace {

namespace file_access = kelvo_support::file_access;

std::unexpected<ReadFailure> refuse(ReadRefusal refusal, int sys_errno = 0) {
  return std::unexpected(ReadFailure{refusal, sys_errno});
}

int errno_of(const file_access::FileFailure& failure) {
  if (failure.sys_errno != 0) return failure.sys_errno;
  return failure.kind == file_access::FileError::InvalidPath ? EINVAL : EIO;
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
    case pf::FileError::PastDeadline:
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
  if (pf::past_deadline(written.error())) return kPastDeadline;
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
  auto moved = file_access::move(directory / from, directory / to, {.sync_directory = true});
  return moved ? 0 : errno_of(moved.error());
}

int remove(const std::filesystem::path& directory, std::string_view name) {
  auto removed = file_access::remove_file(directory / name);
  return removed ? 0 : errno_of(removed.error());
}

std::string os_text(int sys_errno) {
  namespace pf = kelvo_support::private_file;
  if (sys_errno == kPastDeadline) return std::string(pf::message(pf::FileError::PastDeadline));
  return std::strerror(sys_errno);
}

std::expected<DirectoryLock, int> DirectoryLock::acquire(const std::filesystem::path& directory,
                                                         std::string_view name) {
  auto dir = file_access::open_directory(directory, file_access::Links::Follow);
  if (!dir) return std::unexpected(errno_of(dir.error()));
  // Opened without waiting, so a FIFO put at the lock's name cannot hold the command.
  auto fd = file_access::open_file_at(dir->get(), std::string(name),
                                      {.write = true, .create = true, .mode = 0600});
  if (!fd) return std::unexpected(errno_of(fd.error()));
  if (auto locked = kelvo_support::lock_within(fd->get(), kelvo_support::kStateLockPatience);
      !locked) {
    return std::unexpected(locked.error().busy ? EWOULDBLOCK : locked.error().error_number);
  }
  return DirectoryLock(std::move(*fd));
}

std::string pretty(std::string_view compact_json) {
  return kelvo_support::json::write_indented(kelvo_support::json::value_from_compact(compact_json),
                                             false);
}

}  // namespace kelvo_agent::key_files
