#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvo_support::private_file {

enum class FileError {
  NotFound,
  InvalidPath,
  SymbolicLink,
  NotRegularFile,
  SeveralLinks,
  ForeignOwner,
  FileNotPrivate,
  DirectoryNotReal,
  DirectoryNotPrivate,
  TooLarge,
  Io,
  // The caller's deadline came before the write took its target's name: nothing was changed.
  PastDeadline,
};

// The fixed sentence of each variant.
std::string_view message(FileError error);

// The kind of failure, and the system's errno when a system call caused it (0 otherwise).
struct FileFailure {
  FileError kind;
  int sys_errno = 0;

  friend bool operator==(const FileFailure&, const FileFailure&) = default;
};

// The fixed sentence, followed by the system's text when there is an errno.
std::string describe(const FileFailure& failure);

// Which file a path named when it was made: a file another process put at the same path later
// has another identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Where a durable write stopped. Each leaves the target as it was.
enum class WriteStep {
  Directory,  // the directory could not be opened
  Create,     // the temporary could not be made
  Write,      // the content could not be written or given its mode
  SyncFile,   // the temporary could not be synced
  Check,      // the caller's check of the written temporary refused it
  Move,       // the temporary could not take the target's name
  Deadline,   // the caller's commit deadline had passed before the move (see CommitDeadline)
};

struct WriteFailure {
  WriteStep step;
  int sys_errno = 0;
};

// A write that took the target's name: from then on the new file is what every reader sees, so it
// is done whatever follows. When the directory sync after the move failed, a crash before the
// directory is synced again may still bring the old name back: its durability is in doubt.
struct Written {
  FileIdentity identity;
  int directory_sync_errno = 0;  // the failed sync's errno; 0 when synced or not asked for

  bool durability_in_doubt() const { return directory_sync_errno != 0; }
};

struct WriteOptions {
  mode_t mode = 0600;
  // Off: the target's name is taken only while it is free (EEXIST at Move otherwise).
  bool replace = true;
  bool sync_directory = true;
  // Off: a directory path ending in a symbolic link is refused at Directory.
  bool directory_may_be_link = false;
  // Runs on the written and synced temporary (its descriptor and name in the directory) just
  // before the move; a nonzero errno stops the write at Check.
  std::function<int(int fd, const std::string& temporary)> before_move{};
  // A name a caller's own sweep knows; empty gives the shared sweepable one.
  std::string temporary_name{};
};

// The deadline by which a durable write on this thread must take its target's name, while it
// lives; none lifts an outer one for as long. A request's answer is due at its bound, and a
// write that took its name later would make a change its client, who has given up, is told
// nothing of: a write asked for past the deadline, or whose synced temporary is ready only past
// it, removes the temporary instead, leaves the target as it was and fails at Deadline
// (`create_once` fails PastDeadline). A write is done once it has its name, whatever the
// directory sync after it takes. Without one (a daemon step, a command) no write is given up.
class CommitDeadline {
 public:
  explicit CommitDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  CommitDeadline(const CommitDeadline&) = delete;
  CommitDeadline& operator=(const CommitDeadline&) = delete;
  ~CommitDeadline();

 private:
  std::optional<std::chrono::steady_clock::time_point> was_;
};

// Whether a failure is a write given up at its caller's commit deadline, which changed nothing:
// the caller answers busy, and asking again is safe.
bool past_deadline(const WriteFailure& failure);
bool past_deadline(const FileFailure& failure);
// The same for callers whose failures are error codes; the code's text is PastDeadline's.
std::error_code past_deadline_code();
bool is_past_deadline(const std::error_code& error);

// The one durable private write: the content goes into a fresh temporary beside the target,
// created exclusively without following a link, given exactly `mode`, synced, moved onto the
// target and the directory synced. The writer holds an exclusive flock on its temporary from
// creation to the move, so a sweep of another process leaves it alone; the kernel drops the lock
// of a writer that dies. On any failure the target is as it was and the temporary is gone.
std::expected<Written, WriteFailure> write_durable(int directory_fd, std::string_view name,
                                                   std::span<const std::uint8_t> content,
                                                   const WriteOptions& options = {});
std::expected<Written, WriteFailure> write_durable(int directory_fd, std::string_view name,
                                                   std::string_view content,
                                                   const WriteOptions& options = {});
std::expected<Written, WriteFailure> write_durable(const std::filesystem::path& target,
                                                   std::string_view content,
                                                   const WriteOptions& options = {});

// Whether `name` is one of the shared temporaries a durable write makes.
bool is_temporary_name(std::string_view name);

// Whether a refused try for a lock (its errno) means no lock can be had here at all, rather than
// that another holder has it: the file system keeps no locks (writers there go without theirs),
// or, as on NFS, an exclusive one needs a descriptor open for writing and this one could only be
// opened for reading.
bool lock_unavailable(int error);

// Where no lock tells a live writer from a dead one, only a temporary last written longer ago
// than this goes: a writer holds its temporary for moments, or the seconds a copy takes.
inline constexpr std::int64_t kLocklessAgeSeconds = 3600;

// Removes the shared temporaries killed writers left in `directory` (never following a link, only
// regular files of the effective user). One is taken only when its lock, asked for on a
// descriptor open for writing, is free at once: a live writer of any process holds it. Where no
// lock can be had, only one last written over an hour ago goes. With `depth` > 0 the real
// subdirectories are swept too, that many levels down. How many went.
std::size_t sweep_temporaries(const std::filesystem::path& directory, int depth = 0);
// The same for the temporaries of the one target `name`.
std::size_t sweep_temporaries_of(const std::filesystem::path& directory, std::string_view name);

// Replaces `target` with `content`: a new mode-0600 temporary sibling is written and synced,
// renamed over the target, and the directory is synced. The directory must be a real one (not a
// symbolic link); all work happens relative to its descriptor. On failure the temporary is gone
// and the target as it was; a failed directory sync after the rename is not a failure (Written).
std::expected<Written, FileFailure> write_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> content);
std::expected<Written, FileFailure> write_atomic(const std::filesystem::path& target,
                                                 std::string_view content);

// As write_atomic, for the file `name` in a directory the caller has opened (and checked) itself.
std::expected<Written, FileFailure> write_atomic_in(int directory_fd, const std::string& name,
                                                    std::span<const std::uint8_t> content);

// Creates `target` once with `content`, never replacing it. The content is written and synced in
// an unnamed mode-0600 file of the directory, which is then linked in under the target's name, and
// the directory is synced: a crash leaves either no target or the whole one, with one link and no
// other name beside it. Where the file system has no unnamed files, a dot-named temporary is moved
// in only if the name is free; a kill may then strand that temporary, never a second name of the
// target. An existing target fails with EEXIST and stays untouched. Once the target is linked in
// the creation is done, as for write_atomic.
std::expected<Written, FileFailure> create_once(const std::filesystem::path& target,
                                                std::string_view content);

namespace testing {

// For tests: while one lives, the directory sync that follows every move or link of this
// process asks `fault` first with the directory's descriptor; a nonzero errno stands for the
// sync's failure. Only one at a time; builds without tests ignore it.
class DirectorySyncFault {
 public:
  explicit DirectorySyncFault(std::function<int(int directory_fd)> fault);
  DirectorySyncFault(const DirectorySyncFault&) = delete;
  DirectorySyncFault& operator=(const DirectorySyncFault&) = delete;
  ~DirectorySyncFault();

 private:
  std::function<int(int directory_fd)> fault_;
};

// For tests: while one lives, a sweep asks `fault` with the descriptor it opened a candidate on
// before it asks for the candidate's lock; a nonzero errno stands for that lock's refusal (ENOLCK
// on a file system without locks, EBADF where a lock needs a descriptor of another kind). Only one
// at a time; builds without tests ignore it.
class SweepLockFault {
 public:
  explicit SweepLockFault(std::function<int(int candidate_fd)> fault);
  SweepLockFault(const SweepLockFault&) = delete;
  SweepLockFault& operator=(const SweepLockFault&) = delete;
  ~SweepLockFault();

 private:
  std::function<int(int candidate_fd)> fault_;
};

}  // namespace testing

// Reads a private file of at most `max_bytes`. The directory must be a real directory owned by
// `owner` and closed to group and others; the file must be a regular file owned by `owner`,
// closed to group and others, with no second name, and not a symbolic link. Every check is made
// on open descriptors; a file a writer renamed over after the open is read whole, as the old
// file it is. A missing file (or directory) is NotFound, whatever the directory's mode.
std::expected<std::string, FileFailure> read_guarded(const std::filesystem::path& path,
                                                     std::size_t max_bytes, uid_t owner);
// As above, for files owned by the effective user.
std::expected<std::string, FileFailure> read_guarded(const std::filesystem::path& path,
                                                     std::size_t max_bytes);
// As read_guarded for the effective user, taking a larger file's first `max_bytes` instead of
// refusing it: for a record whose reader looks only at the start of its file.
std::expected<std::string, FileFailure> read_guarded_prefix(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

// Reads a regular file of at most `max_bytes` that another program may write: opened once
// without following a final link and without blocking, every check on that descriptor; no owner
// or mode check.
std::expected<std::string, FileFailure> read_regular(const std::filesystem::path& path,
                                                     std::size_t max_bytes);
// As above, for a file that only one of `owners` may have written (ForeignOwner otherwise).
std::expected<std::string, FileFailure> read_regular(const std::filesystem::path& path,
                                                     std::size_t max_bytes,
                                                     std::span<const uid_t> owners);

// The identity of what is at `path` now, not following a final link; none when nothing is.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path);
std::optional<FileIdentity> identity_of(int fd);

// Removes `path` only while it is still the file `made` names, so a successor's socket or record
// at the same path stays. True when it was removed.
bool remove_if_same(const std::filesystem::path& path, const FileIdentity& made);

}  // namespace kelvo_support::private_file
