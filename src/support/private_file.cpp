#include "support/private_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/io_thread.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_support::private_file {
namespace {

using UniqueFd = kelvo_support::UniqueFd;

// Removes the temporary unless the rename has consumed it.
class TemporaryName {
 public:
  TemporaryName(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  void arm() { armed_ = true; }
  void release() { armed_ = false; }

 private:
  int dir_fd_;
  std::string name_;
  bool armed_ = false;
};

std::unexpected<FileFailure> fail(FileError kind, int sys_errno = 0) {
  return std::unexpected(FileFailure{kind, sys_errno});
}

std::unexpected<FileFailure> io_failure() { return fail(FileError::Io, errno); }

std::atomic<const std::function<int(int)>*> directory_sync_fault{nullptr};

thread_local std::optional<std::chrono::steady_clock::time_point> commit_by;

// Whether this thread's writes must give up rather than take their name now.
bool past_commit_deadline() { return commit_by && std::chrono::steady_clock::now() >= *commit_by; }

// The errno of a failed directory sync, 0 when it held.
int sync_directory(int dir_fd) {
#ifdef KELVO_FAULT_SEAMS
  if (const auto* fault = directory_sync_fault.load(); fault != nullptr) {
    if (const int injected = (*fault)(dir_fd); injected != 0) return injected;
  }
#endif
  return ::fsync(dir_fd) == 0 ? 0 : errno;
}

struct SplitPath {
  std::filesystem::path directory;
  std::string name;
};

std::expected<SplitPath, FileFailure> split(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(FileError::InvalidPath);
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  return SplitPath{std::move(directory), name.string()};
}

// O_NOFOLLOW only guards the last component, which is the one a caller's state path names.
std::expected<UniqueFd, FileFailure> open_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::expected<UniqueFd, FileFailure>(std::in_place, fd);
  switch (errno) {
    case ENOENT:
      return fail(FileError::NotFound, errno);
    case ELOOP:
    case ENOTDIR:
      return fail(FileError::DirectoryNotReal, errno);
    default:
      return io_failure();
  }
}

constexpr std::string_view kTemporaryMark = ".kelvo-";
constexpr std::string_view kTemporaryTail = ".tmp";
constexpr std::size_t kTemporaryHex = 32;
// Enough of the target's name to tell whose temporary it is, short of the name limit.
constexpr std::size_t kTemporaryNameHead = 64;

std::expected<std::string, int> temporary_name(std::string_view name) {
  std::array<std::uint8_t, kTemporaryHex / 2> suffix{};
  if (::getrandom(suffix.data(), suffix.size(), 0) != static_cast<ssize_t>(suffix.size())) {
    return std::unexpected(errno);
  }
  std::string temporary(".");
  temporary.append(name.substr(0, kTemporaryNameHead));
  temporary.append(kTemporaryMark);
  temporary.append(hex::encode(suffix));
  temporary.append(kTemporaryTail);
  return temporary;
}

bool write_all(int fd, std::span<const std::uint8_t> content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    content = content.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<void, FileFailure> check_directory(int dir_fd, uid_t owner) {
  struct stat info {};
  if (::fstat(dir_fd, &info) != 0) return io_failure();
  if (info.st_uid != owner || (info.st_mode & 077) != 0)
    return fail(FileError::DirectoryNotPrivate);
  return {};
}

// Writes the whole content into a fresh file and makes it durable; exactly `mode`, whatever
// the umask narrowed.
std::expected<void, WriteFailure> fill(int fd, std::span<const std::uint8_t> content, mode_t mode) {
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content)) {
    return std::unexpected(WriteFailure{WriteStep::Write, errno});
  }
  if (::fsync(fd) != 0) return std::unexpected(WriteFailure{WriteStep::SyncFile, errno});
  return {};
}

FileFailure as_file_failure(const WriteFailure& failure) {
  if (failure.step == WriteStep::Deadline) return FileFailure{FileError::PastDeadline, 0};
  return FileFailure{FileError::Io, failure.sys_errno};
}

class PastDeadlineCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "private file"; }
  std::string message(int) const override {
    return std::string(private_file::message(FileError::PastDeadline));
  }
};

const PastDeadlineCategory& past_deadline_category() {
  static const PastDeadlineCategory category;
  return category;
}

// The record is written into an unnamed file of the directory and linked in under its name only
// once whole, so a kill at any moment leaves the whole record or nothing, and never a second
// name. None when this directory cannot hold an unnamed file (some network and older overlay
// file systems) or /proc is not there to name it.
std::optional<std::expected<Written, FileFailure>> create_unnamed(
    int dir_fd, const std::string& name, std::span<const std::uint8_t> content) {
  if (past_commit_deadline()) return fail(FileError::PastDeadline);
  UniqueFd file(::openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (!file.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return io_failure();
  }
  if (auto filled = fill(file.get(), content, 0600); !filled) {
    return fail(FileError::Io, filled.error().sys_errno);
  }
  // Linking by descriptor needs a privilege the agent does not have; its /proc name does not.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  const auto identity = identity_of(file.get());
  if (!identity) return io_failure();
  // Unlinked still: closing it takes it away.
  if (past_commit_deadline()) return fail(FileError::PastDeadline);
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return std::nullopt;
    return io_failure();
  }
  return Written{*identity, sync_directory(dir_fd)};
}

// Whether `fd`, just made under `name`, still has that name with this writer's lock on it. A sweep
// that opened the name before the lock was taken may hold it or have removed the file; the
// writer then starts again under a fresh name. Once this holds no sweep can take the file.
std::expected<bool, int> hold_temporary(int dir_fd, const std::string& name, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    // A file system without locks: no sweep can take the lock there either, so none removes it.
    if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) return std::unexpected(errno);
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return std::unexpected(errno);
  if (held.st_nlink == 0) return false;
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A sweep wins the race for a fresh temporary only in the instant between its creation and its
// lock; a few fresh names are plenty.
constexpr int kTemporaryAttempts = 8;

}  // namespace

CommitDeadline::CommitDeadline(std::optional<std::chrono::steady_clock::time_point> deadline)
    : was_(commit_by) {
  commit_by = deadline;
}

CommitDeadline::~CommitDeadline() { commit_by = was_; }

bool past_deadline(const WriteFailure& failure) { return failure.step == WriteStep::Deadline; }

bool past_deadline(const FileFailure& failure) { return failure.kind == FileError::PastDeadline; }

std::error_code past_deadline_code() { return {1, past_deadline_category()}; }

bool is_past_deadline(const std::error_code& error) {
  return error.category() == past_deadline_category();
}

std::expected<Written, WriteFailure> write_durable(int directory_fd, std::string_view name,
                                                   std::span<const std::uint8_t> content,
                                                   const WriteOptions& options) {
  io_thread::blocking_at("private file write", directory_fd, name);
  const auto failed = [](WriteStep step, int sys_errno) {
    return std::unexpected(WriteFailure{step, sys_errno});
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return failed(WriteStep::Create, EINVAL);
  }
  // One begun past the deadline would only make its caller wait a sync more for the same end.
  if (past_commit_deadline()) return failed(WriteStep::Deadline, 0);
  // Declared first, closed last: a failed write removes its temporary while still holding it.
  UniqueFd file;
  std::optional<TemporaryName> temp;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTemporaryAttempts) return failed(WriteStep::Create, EAGAIN);
    std::string temp_text = options.temporary_name;
    if (temp_text.empty()) {
      auto made = temporary_name(name);
      if (!made) return failed(WriteStep::Create, made.error());
      temp_text = std::move(*made);
    }
    file = UniqueFd(::openat(directory_fd, temp_text.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return failed(WriteStep::Create, errno);
    temp.emplace(directory_fd, std::move(temp_text));
    const auto held = hold_temporary(directory_fd, temp->name(), file.get());
    if (!held) {
      temp->arm();
      return failed(WriteStep::Create, held.error());
    }
    if (*held) break;
    // The name went to a sweep: it is not this writer's to remove any more.
    temp.reset();
    file = UniqueFd();
  }
  temp->arm();
  if (auto filled = fill(file.get(), content, options.mode); !filled) {
    return std::unexpected(filled.error());
  }
  if (options.before_move) {
    if (const int refused = options.before_move(file.get(), temp->name()); refused != 0) {
      return failed(WriteStep::Check, refused);
    }
  }
  const auto identity = identity_of(file.get());
  if (!identity) return failed(WriteStep::SyncFile, errno);
  // Nothing has changed yet; the temporary goes as on any failure before the move.
  if (past_commit_deadline()) return failed(WriteStep::Deadline, 0);
  const std::string target(name);
  if (options.replace) {
    if (::renameat(directory_fd, temp->name().c_str(), directory_fd, target.c_str()) != 0) {
      return failed(WriteStep::Move, errno);
    }
  } else if (::renameat2(directory_fd, temp->name().c_str(), directory_fd, target.c_str(),
                         RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return failed(WriteStep::Move, errno);
    // No exclusive rename here: link() still refuses an existing name, and the temporary goes
    // straight after, before anyone reads the record.
    if (::linkat(directory_fd, temp->name().c_str(), directory_fd, target.c_str(), 0) != 0) {
      return failed(WriteStep::Move, errno);
    }
    // The target is in place: the write is done, and a temporary name left beside it is a
    // second link the next sweep clears once this writer's lock is gone.
    ::unlinkat(directory_fd, temp->name().c_str(), 0);
  }
  temp->release();
  // The content was synced before the move, so closing can lose nothing; it ends the lock.
  file = UniqueFd();
  Written written{*identity, 0};
  if (options.sync_directory) written.directory_sync_errno = sync_directory(directory_fd);
  return written;
}

std::expected<Written, WriteFailure> write_durable(int directory_fd, std::string_view name,
                                                   std::string_view content,
                                                   const WriteOptions& options) {
  return write_durable(
      directory_fd, name,
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), options);
}

std::expected<Written, WriteFailure> write_durable(const std::filesystem::path& target,
                                                   std::string_view content,
                                                   const WriteOptions& options) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(WriteFailure{WriteStep::Create, EINVAL});
  }
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const int follow = options.directory_may_be_link ? 0 : O_NOFOLLOW;
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
  if (!dir.valid()) return std::unexpected(WriteFailure{WriteStep::Directory, errno});
  return write_durable(dir.get(), name.string(), content, options);
}

bool is_temporary_name(std::string_view name) {
  const std::size_t marked = kTemporaryMark.size() + kTemporaryHex + kTemporaryTail.size();
  if (name.size() <= marked || name.front() != '.' || !name.ends_with(kTemporaryTail)) {
    return false;
  }
  const std::string_view mark = name.substr(name.size() - marked);
  if (!mark.starts_with(kTemporaryMark)) return false;
  return std::ranges::all_of(mark.substr(kTemporaryMark.size(), kTemporaryHex), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

bool lock_unavailable(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS ||
         error == EBADF;
}

namespace {

std::atomic<const std::function<int(int)>*> sweep_lock_fault{nullptr};

// The errno of a failed try for the candidate's exclusive lock, 0 when it is held.
int lock_candidate(int fd) {
#ifdef KELVO_FAULT_SEAMS
  if (const auto* fault = sweep_lock_fault.load(); fault != nullptr) {
    if (const int injected = (*fault)(fd); injected != 0) return injected;
  }
#endif
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

bool old_enough_without_locks(const struct stat& info) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec - info.st_mtim.tv_sec > kLocklessAgeSeconds;
}

// Removes the temporary `name` only while no writer holds it: its lock is taken at once and the
// name still names the locked file. A live writer holds that lock from its temporary's creation
// to the move, and checks after taking it that no sweep took the file first. The candidate is
// opened for writing, never truncated: NFS grants an exclusive lock on nothing less.
bool remove_abandoned(int dir_fd, const std::string& name, uid_t owner) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | kFlags));
  // A temporary a writer gave a read-only mode; the lock may still be had through reading.
  if (!fd.valid() && errno == EACCES) {
    fd = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | kFlags));
  }
  if (!fd.valid()) return false;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != owner) {
    return false;
  }
  if (const int refused = lock_candidate(fd.get()); refused != 0) {
    if (!lock_unavailable(refused) || !old_enough_without_locks(held)) return false;
  }
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return false;
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

// Removes the abandoned temporaries of the effective user in `directory` that `wanted` names,
// going `depth` real subdirectories down.
std::size_t sweep_matching(const std::filesystem::path& directory, int depth,
                           const std::function<bool(std::string_view)>& wanted) {
  io_thread::blocking("temporary sweep", directory.native());
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return 0;
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  const uid_t self = ::geteuid();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth > 0) removed += sweep_matching(entry.path(), depth - 1, wanted);
    } else if (S_ISREG(info.st_mode) && info.st_uid == self && wanted(name) &&
               remove_abandoned(dir.get(), name, self)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t sweep_temporaries(const std::filesystem::path& directory, int depth) {
  return sweep_matching(directory, depth, is_temporary_name);
}

std::size_t sweep_temporaries_of(const std::filesystem::path& directory, std::string_view name) {
  const std::string_view head = name.substr(0, kTemporaryNameHead);
  const std::size_t marked = kTemporaryMark.size() + kTemporaryHex + kTemporaryTail.size();
  return sweep_matching(directory, 0, [&](std::string_view found) {
    return found.size() == 1 + head.size() + marked && found.substr(1, head.size()) == head &&
           is_temporary_name(found);
  });
}

std::string_view message(FileError error) {
  switch (error) {
    case FileError::NotFound:
      return "the file does not exist";
    case FileError::InvalidPath:
      return "the path does not name a file";
    case FileError::SymbolicLink:
      return "the file is a symbolic link";
    case FileError::NotRegularFile:
      return "the file is not a regular file";
    case FileError::SeveralLinks:
      return "the file has more than one link";
    case FileError::ForeignOwner:
      return "the file belongs to another user";
    case FileError::FileNotPrivate:
      return "the file is open to group or others";
    case FileError::DirectoryNotReal:
      return "the directory is a symbolic link or not a directory";
    case FileError::DirectoryNotPrivate:
      return "the directory is not private to the user";
    case FileError::TooLarge:
      return "the file is larger than allowed";
    case FileError::Io:
      return "the file could not be read or written";
    case FileError::PastDeadline:
      return "the request's time ran out before the write was committed; nothing was changed, "
             "and it may be tried again";
  }
  return "unknown file error";
}

std::string describe(const FileFailure& failure) {
  std::string text(message(failure.kind));
  if (failure.sys_errno != 0) {
    text += ": ";
    text += std::strerror(failure.sys_errno);
  }
  return text;
}

std::expected<Written, FileFailure> write_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> content) {
  auto parts = split(target);
  if (!parts) return std::unexpected(parts.error());
  auto dir = open_directory(parts->directory);
  if (!dir) return std::unexpected(dir.error());
  return write_atomic_in(dir->get(), parts->name, content);
}

std::expected<Written, FileFailure> write_atomic_in(int directory_fd, const std::string& name,
                                                    std::span<const std::uint8_t> content) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(FileError::InvalidPath);
  }
  auto written = write_durable(directory_fd, name, content);
  if (!written) return std::unexpected(as_file_failure(written.error()));
  return *written;
}

std::expected<Written, FileFailure> write_atomic(const std::filesystem::path& target,
                                                 std::string_view content) {
  return write_atomic(
      target, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

std::expected<Written, FileFailure> create_once(const std::filesystem::path& target,
                                                std::string_view content) {
  io_thread::blocking("private file creation", target.native());
  auto parts = split(target);
  if (!parts) return std::unexpected(parts.error());
  auto dir = open_directory(parts->directory);
  if (!dir) return std::unexpected(dir.error());
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (auto made = create_unnamed(dir->get(), parts->name, bytes)) return *made;
  auto written = write_durable(dir->get(), parts->name, bytes, {.replace = false});
  if (!written) return std::unexpected(as_file_failure(written.error()));
  return *written;
}

namespace {

// The one body of both readers, named as they are.
std::expected<std::string, FileFailure> read_guarded(const std::filesystem::path& path,
                                                     std::size_t max_bytes, uid_t owner,
                                                     bool prefix) {
  auto parts = split(path);
  if (!parts) return std::unexpected(parts.error());
  auto dir = open_directory(parts->directory);
  if (!dir) return std::unexpected(dir.error());
  if (auto checked = check_directory(dir->get(), owner); !checked) {
    // A missing file is NotFound whatever the directory's mode.
    struct stat info {};
    if (::fstatat(dir->get(), parts->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return fail(FileError::NotFound, ENOENT);
    }
    return std::unexpected(checked.error());
  }
  const uid_t owners[] = {owner};
  return file_access::read_file_at(dir->get(), parts->name,
                                   {.max_bytes = max_bytes,
                                    .owners = owners,
                                    .private_mode = true,
                                    .one_link = true,
                                    .prefix = prefix});
}

}  // namespace

std::expected<std::string, FileFailure> read_guarded(const std::filesystem::path& path,
                                                     std::size_t max_bytes, uid_t owner) {
  return read_guarded(path, max_bytes, owner, false);
}

std::expected<std::string, FileFailure> read_guarded(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  return read_guarded(path, max_bytes, ::geteuid());
}

std::expected<std::string, FileFailure> read_guarded_prefix(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  return read_guarded(path, max_bytes, ::geteuid(), true);
}

std::expected<std::string, FileFailure> read_regular(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  return read_regular(path, max_bytes, {});
}

std::expected<std::string, FileFailure> read_regular(const std::filesystem::path& path,
                                                     std::size_t max_bytes,
                                                     std::span<const uid_t> owners) {
  return file_access::read_file(path, {.max_bytes = max_bytes, .owners = owners});
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool remove_if_same(const std::filesystem::path& path, const FileIdentity& made) {
  io_thread::blocking("file removal", path.native());
  const auto now = identity_at(path);
  if (!now || *now != made) return false;
  return ::unlink(path.c_str()) == 0;
}

namespace testing {

DirectorySyncFault::DirectorySyncFault(std::function<int(int directory_fd)> fault)
    : fault_(std::move(fault)) {
  directory_sync_fault.store(&fault_);
}

DirectorySyncFault::~DirectorySyncFault() { directory_sync_fault.store(nullptr); }

SweepLockFault::SweepLockFault(std::function<int(int candidate_fd)> fault)
    : fault_(std::move(fault)) {
  sweep_lock_fault.store(&fault_);
}

SweepLockFault::~SweepLockFault() { sweep_lock_fault.store(nullptr); }

}  // namespace testing

}  // namespace kelvo_support::private_file
