#pragma once

// The one way src/ touches the file system outside support's own helpers. Every helper here
// opens without blocking (a FIFO or a device put at a path cannot hold a thread), checks what it
// opened on the descriptor rather than on the name, follows no final symbolic link unless told
// to, and tells the io-thread check which path it is about to touch. Errors are the private
// file's: a kind and the errno that caused it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_file.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_support::file_access {

using private_file::describe;
using private_file::FileError;
using private_file::FileFailure;
using private_file::FileIdentity;
using private_file::message;

// How a final symbolic link is taken: refused (SymbolicLink), or followed to what it names,
// which is then checked as if named directly.
enum class Links { Refuse, Follow };

struct ReadRules {
  std::size_t max_bytes = 0;
  Links links = Links::Refuse;
  // The file's owner must be one of these (ForeignOwner otherwise); empty: any owner.
  std::span<const uid_t> owners{};
  // Closed to group and others (FileNotPrivate otherwise).
  bool private_mode = false;
  // A second name of the file is refused (SeveralLinks). A file a writer renamed over since it
  // was opened has no name left: it is still the whole old file and is read as such.
  bool one_link = false;
  // A larger file is no refusal: its first max_bytes are read, for a reader that takes a prefix.
  bool prefix = false;
};

struct Status;

// Reads the regular file at `path` within `rules.max_bytes` (TooLarge beyond it, also for a file
// that grows while read). A FIFO, socket, device or directory is NotRegularFile; nothing at the
// path is NotFound. When `opened` is given it receives the status of what was opened, refused or
// not, so a caller can say what it refused; it is left alone when nothing was opened.
std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path,
                                                  const ReadRules& rules, Status* opened = nullptr);
// As read_file, for `name` in a directory the caller holds open.
std::expected<std::string, FileFailure> read_file_at(int directory_fd, const std::string& name,
                                                     const ReadRules& rules,
                                                     Status* opened = nullptr);

// Whether the failure is about what is at the path (a link where none may be, not a regular file,
// too large, a second name, a foreign owner, open to others) rather than the system's own.
bool refused(const FileFailure& failure);

// How a file is opened for a caller that keeps its descriptor.
struct OpenRules {
  bool write = false;      // for reading and writing, not only reading
  bool create = false;     // made with `mode` (less the umask) when nothing is at the name
  bool exclusive = false;  // with `create`: only when nothing is there (EEXIST otherwise)
  mode_t mode = 0600;
  Links links = Links::Refuse;
};

// Opens the regular file at `path` for a caller that keeps the descriptor: a lock it holds, a
// file it checks and reads in steps or writes in place. Opened without blocking (the flag stays
// set, which changes nothing for a regular file) and checked on the descriptor: anything but a
// regular file is NotRegularFile, a refused link SymbolicLink.
std::expected<UniqueFd, FileFailure> open_file(const std::filesystem::path& path,
                                               const OpenRules& rules = {});
// As open_file, for `name` in a directory the caller holds open.
std::expected<UniqueFd, FileFailure> open_file_at(int directory_fd, const std::string& name,
                                                  const OpenRules& rules = {});

// Opens the directory at `path` for work relative to it, a sync or a lock on it. A link there is
// DirectoryNotReal unless followed, as is anything else but a directory.
std::expected<UniqueFd, FileFailure> open_directory(const std::filesystem::path& path,
                                                    Links links = Links::Refuse);
// As open_directory, for `name` in a directory the caller holds open; no link is followed.
std::expected<UniqueFd, FileFailure> open_directory_at(int directory_fd, const std::string& name);

// What is at a path, as an lstat (or, with Links::Follow, a stat) shows it.
enum class Kind {
  Regular,
  Directory,
  SymbolicLink,
  Fifo,
  Socket,
  CharacterDevice,
  BlockDevice,
  Other
};

struct Status {
  Kind kind = Kind::Regular;
  mode_t mode = 0;  // the permission bits
  uid_t owner = 0;
  gid_t group = 0;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  // The last change of the content or the metadata (a chmod, a new name).
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;
  FileIdentity identity;
};

// An open file and what its descriptor showed when it was checked.
struct OpenFile {
  UniqueFd fd;
  Status status;
};

// Opens the regular file at `path` for reading and checks it on the descriptor as read_file does,
// for a caller that reads it in parts (a digest, a copy) instead of whole into memory.
std::expected<OpenFile, FileFailure> open_to_read(const std::filesystem::path& path,
                                                  const ReadRules& rules);

// Makes a new file at `path`, open for reading and writing, with exactly `mode`, never over
// anything already there (EEXIST) nor through a final link. The caller writes, syncs and names it.
std::expected<UniqueFd, FileFailure> create_file(const std::filesystem::path& path,
                                                 mode_t mode = 0600);

// Opens the lock file at `path` for reading and writing, made with `mode` when nothing is there.
// No final link is followed, and anything but a regular file is NotRegularFile.
std::expected<OpenFile, FileFailure> open_lock_file(const std::filesystem::path& path,
                                                    mode_t mode = 0600);

// NotFound when nothing is there.
std::expected<Status, FileFailure> status(const std::filesystem::path& path,
                                          Links links = Links::Refuse);
// As status, for `name` in a directory the caller holds open.
std::expected<Status, FileFailure> status_at(int directory_fd, const std::string& name,
                                             Links links = Links::Refuse);
// Whether anything, a dangling link included, is at the path. Only "no such file" is an absence:
// any other error (search refused on a directory on the way, a loop of links, an I/O error)
// leaves the answer unknown and is returned as itself, so no caller spends or decides on it.
std::expected<bool, FileFailure> presence(const std::filesystem::path& path);

struct Entry {
  std::string name;
  Kind kind = Kind::Regular;  // of the entry itself: a link is SymbolicLink
};

// The entries of a real directory (a link at `path` is DirectoryNotReal), without "." and "..",
// in no set order. More than `max_entries` is TooLarge.
std::expected<std::vector<Entry>, FileFailure> list_directory(const std::filesystem::path& path,
                                                              std::size_t max_entries = SIZE_MAX);

struct ListRules {
  // Entries past this many are not read; the listing says that more are there.
  std::size_t max_entries = SIZE_MAX;
  // Follow: a link at `path` to a directory is listed as that directory.
  Links links = Links::Refuse;
};

struct Listing {
  std::vector<Entry> entries;  // in listing order
  bool more = false;           // entries past `max_entries` were left unread
};

// The first entries of a directory, as list_directory gives them: for a walk with a bound of its
// own, which takes what fits rather than nothing.
std::expected<Listing, FileFailure> list_entries(const std::filesystem::path& path,
                                                 const ListRules& rules);

struct DirectoryRules {
  mode_t mode = 0700;
  // Missing parents are made too, with `parent_mode` less the umask; only the directory itself
  // gets `mode`.
  bool parents = true;
  mode_t parent_mode = 0777;
  // A directory already there is given `mode` as well.
  bool set_mode = true;
  // A directory already there is a failure (EEXIST): for a scratch directory of one's own.
  bool fresh = false;
  // The directory this call makes last is synced into its parent, so a crash cannot take it back.
  bool sync_parent = false;
};

// Makes `path` a real directory. A link or another file there is DirectoryNotReal.
std::expected<void, FileFailure> make_directory(const std::filesystem::path& path,
                                                const DirectoryRules& rules = {});
// Makes `name` a fresh directory with `mode` in a directory the caller holds open; anything
// already at the name, a directory included, is a failure (EEXIST).
std::expected<void, FileFailure> make_directory_at(int directory_fd, const std::string& name,
                                                   mode_t mode = 0700);

// Removes the file, link, FIFO or socket at `path` (a link goes, not what it names). False when
// nothing was there; a directory is NotRegularFile.
std::expected<bool, FileFailure> remove_file(const std::filesystem::path& path);
// As remove_file, for `name` in a directory the caller holds open.
std::expected<bool, FileFailure> remove_file_at(int directory_fd, const std::string& name);
// Removes the empty directory at `path`; false when nothing was there.
std::expected<bool, FileFailure> remove_directory(const std::filesystem::path& path);
// Removes `path` and, when it is a real directory, everything below it, following no link (a
// link inside goes, what it names stays). How many entries went; 0 when nothing was there.
std::expected<std::size_t, FileFailure> remove_tree(const std::filesystem::path& path);

struct MoveRules {
  // Off: the target's name is taken only while it is free (EEXIST otherwise).
  bool replace = true;
  // The directories of both names are synced after the move.
  bool sync_directory = false;
};

// Gives the file at `from` the name `to` (same file system) in one step.
std::expected<void, FileFailure> move(const std::filesystem::path& from,
                                      const std::filesystem::path& to, const MoveRules& rules = {});

// Gives what `path` names (a final link followed, as chmod does) the permission bits `mode`: for
// a file that has no descriptor of its own, such as a bound socket.
std::expected<void, FileFailure> set_mode(const std::filesystem::path& path, mode_t mode);

// The text of the symbolic link at `path` (InvalidPath when it is not one), up to PATH_MAX.
std::expected<std::string, FileFailure> read_link(const std::filesystem::path& path);
struct LinkRules {
  // A temporary name of the caller's own (what was left at it goes first); empty: a fresh one.
  std::string temporary_name{};
  // Runs once the temporary link is made, before it is moved over `path`.
  std::function<void()> before_move{};
};

// Puts a symbolic link naming `target` at `path` in one step: made under a temporary name beside
// it and moved over whatever was there (a directory excepted); the directory is synced.
std::expected<void, FileFailure> replace_link(const std::filesystem::path& path,
                                              const std::filesystem::path& target,
                                              const LinkRules& rules = {});

// The canonical absolute form of an existing path, every link resolved.
std::expected<std::filesystem::path, FileFailure> resolve(const std::filesystem::path& path);

struct Space {
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;  // to an unprivileged user
};

// The space of the file system that holds `path`, in fragments (blocks where the file system
// gives no fragment size), saturating.
std::expected<Space, FileFailure> free_space(const std::filesystem::path& path);

}  // namespace kelvo_support::file_access
