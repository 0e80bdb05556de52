#include "theater_policy/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/file_access.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"

namespace kelvo_theater_policy {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using kelvo_support::UniqueFd;

constexpr std::size_t kMessageChars = 240;

constexpr std::string_view kUnsafe = "theater_policy_unsafe_path";
constexpr std::string_view kUnwritable = "theater_policy_unwritable";

PolicyError io_error(std::string_view code, int error_number, std::string_view prefix = {}) {
  return PolicyError(code, std::string(prefix) + std::strerror(error_number));
}

PolicyError io_error(std::string_view code, const file_access::FileFailure& failure,
                     std::string_view prefix = {}) {
  if (failure.sys_errno != 0) return io_error(code, failure.sys_errno, prefix);
  return PolicyError(code, std::string(prefix) + file_access::describe(failure));
}

}  // namespace

PolicyError::PolicyError(std::string_view error_code, std::string_view text)
    : code(error_code), message(kelvo_support::text::first_chars(text, kMessageChars)) {}

PolicyResult<bool> path_exists(const fs::path& path) {
  const auto status = file_access::status(path);
  if (status) return true;
  if (status.error().kind == file_access::FileError::NotFound) return false;
  return std::unexpected(io_error(kUnsafe, status.error()));
}

PolicyResult<UniqueFd> open_existing_private_file(const fs::path& path, bool writable,
                                                  std::uint64_t bound) {
  // What was opened is judged on its descriptor: a link, FIFO or directory is no ordinary file.
  auto fd = file_access::open_file(path, {.write = writable});
  if (!fd) {
    const auto kind = fd.error().kind;
    if (kind == file_access::FileError::SymbolicLink ||
        kind == file_access::FileError::NotRegularFile) {
      return std::unexpected(
          PolicyError(kUnsafe, "the Theater policy path is not an ordinary file"));
    }
    return std::unexpected(io_error(kUnsafe, fd.error()));
  }
  if (auto checked = validate_open_private_file(fd->get(), path, bound); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*fd);
}

PolicyResult<void> validate_open_private_file(int fd, const fs::path& path, std::uint64_t bound) {
  struct stat open_status {};
  if (::fstat(fd, &open_status) != 0) return std::unexpected(io_error(kUnsafe, errno));
  const auto path_status = file_access::status(path, file_access::Links::Follow);
  if (!path_status) return std::unexpected(io_error(kUnsafe, path_status.error()));
  const bool sound = (open_status.st_mode & 07777) == 0600 && S_ISREG(open_status.st_mode) &&
                     static_cast<std::uint64_t>(open_status.st_size) <= bound &&
                     open_status.st_uid == ::geteuid() && open_status.st_nlink == 1 &&
                     path_status->identity.device == open_status.st_dev &&
                     path_status->identity.inode == open_status.st_ino;
  if (!sound) {
    return std::unexpected(PolicyError(
        kUnsafe,
        "the Theater policy file must be a bounded mode-0600 ordinary single-link file owned by "
        "this user"));
  }
  return {};
}

PolicyResult<void> validate_private_directory(const fs::path& path) {
  const auto status = file_access::status(path);
  if (!status) return std::unexpected(io_error(kUnsafe, status.error()));
  if (status->kind != file_access::Kind::Directory || (status->mode & 0777) != 0700 ||
      status->owner != ::geteuid()) {
    return std::unexpected(PolicyError(
        kUnsafe,
        "the Theater policy directory must be a real mode-0700 directory owned by this user"));
  }
  return {};
}

PolicyResult<std::optional<fs::path>> resolve_existing_directory(const fs::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(PolicyError(kUnsafe, "the Theater policy directory must be absolute"));
  }
  const auto status = file_access::status(path);
  if (!status) {
    if (status.error().kind == file_access::FileError::NotFound) return std::optional<fs::path>{};
    return std::unexpected(
        io_error(kUnsafe, status.error(), "the Theater policy directory is unreadable: "));
  }
  if (status->kind != file_access::Kind::Directory) {
    return std::unexpected(
        PolicyError(kUnsafe, "the Theater policy directory is not a real directory"));
  }
  if (auto checked = validate_private_directory(path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto canonical = file_access::resolve(path);
  if (!canonical) {
    const auto& failure = canonical.error();
    return std::unexpected(PolicyError(
        kUnsafe, failure.sys_errno != 0
                     ? std::error_code(failure.sys_errno, std::generic_category()).message()
                     : file_access::describe(failure)));
  }
  return std::optional<fs::path>(std::move(*canonical));
}

PolicyResult<void> sync_directory(const fs::path& directory, bool after_commit) {
  const auto code = after_commit ? "theater_policy_commit_uncertain" : kUnwritable;
  constexpr std::string_view kPrefix = "the private directory could not be synced: ";
  auto fd = file_access::open_directory(directory, file_access::Links::Follow);
  if (!fd) return std::unexpected(io_error(code, fd.error(), kPrefix));
  if (::fsync(fd->get()) != 0) return std::unexpected(io_error(code, errno, kPrefix));
  return {};
}

PolicyResult<void> replace_record(const fs::path& directory, const fs::path& target,
                                  std::string_view contents) {
  if (contents.size() > kRecordBound) {
    return std::unexpected(
        PolicyError("theater_policy_invalid", "the policy record exceeds 64 KiB"));
  }
  const auto exists = path_exists(target);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    if (auto current = open_existing_private_file(target, false, kRecordBound); !current) {
      return std::unexpected(std::move(current.error()));
    }
  }
  namespace private_file = kelvo_support::private_file;
  std::optional<PolicyError> refused;
  auto written = private_file::write_durable(
      target, contents,
      {.directory_may_be_link = true, .before_move = [&](int fd, const std::string& temporary) {
         auto checked = validate_open_private_file(fd, directory / temporary, kRecordBound);
         if (!checked) refused = std::move(checked.error());
         return refused ? EAGAIN : 0;
       }});
  if (written) {
    // The new record is in place; only its survival of a crash is in doubt, and the code says so.
    if (!written->durability_in_doubt()) return {};
    return std::unexpected(io_error("theater_policy_commit_uncertain",
                                    written->directory_sync_errno,
                                    "the private directory could not be synced: "));
  }
  if (refused) return std::unexpected(std::move(*refused));
  if (private_file::past_deadline(written.error())) {
    // The record is as it was: as when another writer holds it, the caller may try again.
    return std::unexpected(
        PolicyError("theater_policy_busy",
                    std::string(private_file::message(private_file::FileError::PastDeadline))));
  }
  return std::unexpected(io_error(kUnwritable, written.error().sys_errno));
}

}  // namespace kelvo_theater_policy
