#include "support/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "support/hex.hpp"
#include "support/io_thread.hpp"
#include "support/unique_fd.hpp"
#include "support/wipe.hpp"

namespace kelvo_support::file_access {
namespace {

namespace fs = std::filesystem;

std::unexpected<FileFailure> fail(FileError kind, int sys_errno = 0) {
  return std::unexpected(FileFailure{kind, sys_errno});
}

std::unexpected<FileFailure> io_failure(int sys_errno = errno) {
  return fail(sys_errno == ENOENT ? FileError::NotFound : FileError::Io, sys_errno);
}

Kind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return Kind::Regular;
    case S_IFDIR:
      return Kind::Directory;
    case S_IFLNK:
      return Kind::SymbolicLink;
    case S_IFIFO:
      return Kind::Fifo;
    case S_IFSOCK:
      return Kind::Socket;
    case S_IFCHR:
      return Kind::CharacterDevice;
    case S_IFBLK:
      return Kind::BlockDevice;
    default:
      return Kind::Other;
  }
}

Status status_of(const struct stat& info) {
  return Status{.kind = kind_of(info.st_mode),
                .mode = static_cast<mode_t>(info.st_mode & 07777),
                .owner = info.st_uid,
                .group = info.st_gid,
                .links = static_cast<std::uint64_t>(info.st_nlink),
                .size = static_cast<std::uint64_t>(info.st_size),
                .modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                .modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec),
                .changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
                .changed_nanoseconds = static_cast<std::uint32_t>(info.st_ctim.tv_nsec),
                .identity = FileIdentity{info.st_dev, info.st_ino}};
}

// O_NONBLOCK keeps a FIFO put at the name from holding the open; O_NOCTTY keeps a terminal from
// becoming the process's own. What was opened is checked on the descriptor afterwards.
std::expected<UniqueFd, FileFailure> open_for_reading(int dir_fd, const std::string& name,
                                                      Links links) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::openat(dir_fd, name.c_str(), flags);
  if (fd >= 0) return std::expected<UniqueFd, FileFailure>(std::in_place, fd);
  switch (errno) {
    case ENOENT:
      return fail(FileError::NotFound, errno);
    case ELOOP:
      return links == Links::Refuse ? fail(FileError::SymbolicLink, errno) : io_failure();
    case ENXIO:  // a socket, or a device without its driver
      return fail(FileError::NotRegularFile, errno);
    default:
      return io_failure();
  }
}

std::expected<Status, FileFailure> check_opened(int fd, const ReadRules& rules,
                                               Status* opened = nullptr) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return io_failure();
  if (opened != nullptr) *opened = status_of(info);
  if (!S_ISREG(info.st_mode)) return fail(FileError::NotRegularFile);
  // No link at all means the file lost its name after the open, most often to a writer's rename
  // over it: what was opened is still that whole file.
  if (rules.one_link && info.st_nlink > 1) return fail(FileError::SeveralLinks);
  if (rules.private_mode && (info.st_mode & 077) != 0) return fail(FileError::FileNotPrivate);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > rules.max_bytes && !rules.prefix) return fail(FileError::TooLarge);
  if (!rules.owners.empty() &&
      std::find(rules.owners.begin(), rules.owners.end(), info.st_uid) == rules.owners.end()) {
    return fail(FileError::ForeignOwner);
  }
  return status_of(info);
}

// Reads up to max_bytes + 1, so a file that grew after its fstat is caught; a size of 0 (as
// /proc shows) still reads what is there. A prefix stops at max_bytes instead.
std::expected<std::string, FileFailure> read_bounded(int fd, std::size_t expected_size,
                                                     std::size_t max_bytes, bool prefix) {
  const std::size_t limit = max_bytes == SIZE_MAX || prefix ? max_bytes : max_bytes + 1;
  std::string content(std::min(expected_size + 1, limit), '\0');
  std::size_t total = 0;
  while (true) {
    if (total == content.size()) {
      if (total >= limit) break;
      content.resize(std::min(std::max(total * 2, std::size_t{4096}), limit));
    }
    const ssize_t got = ::read(fd, content.data() + total, content.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      wipe_string(content);
      return io_failure(saved);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  // What is dropped may be a key.
  if (total > max_bytes) {
    wipe_string(content);
    return fail(FileError::TooLarge);
  }
  content.resize(total);
  return content;
}

std::expected<UniqueFd, FileFailure> open_directory_in(int dir_fd, const char* name, Links links) {
  int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::openat(dir_fd, name, flags);
  if (fd >= 0) return std::expected<UniqueFd, FileFailure>(std::in_place, fd);
  if (errno == ELOOP || errno == ENOTDIR) return fail(FileError::DirectoryNotReal, errno);
  return io_failure();
}

std::expected<UniqueFd, FileFailure> open_real_directory(const fs::path& path,
                                                         Links links = Links::Refuse) {
  return open_directory_in(AT_FDCWD, path.c_str(), links);
}

fs::path parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

int sync_directory_of(const fs::path& path) {
  UniqueFd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

std::expected<std::string, int> random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return std::unexpected(errno);
  }
  return hex::encode(bytes);
}

// Far deeper than any tree the agent makes; a deeper one is refused rather than exhausting
// descriptors.
constexpr int kTreeDepthLimit = 128;

std::expected<std::size_t, FileFailure> remove_children(int dir_fd, int depth) {
  if (depth > kTreeDepthLimit) return fail(FileError::Io, ELOOP);
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return io_failure();
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    const int saved = errno;
    ::close(listing_fd);
    return io_failure(saved);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return io_failure();
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return io_failure();
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(::openat(dir_fd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!child.valid()) return io_failure();
      auto below = remove_children(child.get(), depth + 1);
      if (!below) return below;
      removed += *below;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return io_failure();
      }
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return io_failure();
    }
    ++removed;
  }
  return removed;
}

}  // namespace

std::expected<std::string, FileFailure> read_file_at(int directory_fd, const std::string& name,
                                                     const ReadRules& rules, Status* opened) {
  io_thread::blocking_at("file read", directory_fd, name);
  if (name.empty()) return fail(FileError::InvalidPath);
  auto file = open_for_reading(directory_fd, name, rules.links);
  if (!file) return std::unexpected(file.error());
  auto checked = check_opened(file->get(), rules, opened);
  if (!checked) return std::unexpected(checked.error());
  return read_bounded(file->get(),
                      static_cast<std::size_t>(std::min<std::uint64_t>(checked->size, SIZE_MAX)),
                      rules.max_bytes, rules.prefix);
}

std::expected<OpenFile, FileFailure> open_to_read(const fs::path& path, const ReadRules& rules) {
  io_thread::blocking("file open", path.native());
  if (path.empty()) return fail(FileError::InvalidPath);
  auto file = open_for_reading(AT_FDCWD, path.string(), rules.links);
  if (!file) return std::unexpected(file.error());
  auto checked = check_opened(file->get(), rules);
  if (!checked) return std::unexpected(checked.error());
  return OpenFile{std::move(*file), *checked};
}

// Every open that keeps its descriptor: without blocking, no terminal taken, and checked on the
// descriptor to be a regular file.
std::expected<OpenFile, FileFailure> open_kept(int directory_fd, const std::string& name,
                                               const OpenRules& rules) {
  if (name.empty()) return fail(FileError::InvalidPath);
  int flags = (rules.write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (rules.links == Links::Refuse) flags |= O_NOFOLLOW;
  if (rules.create) flags |= O_CREAT;
  if (rules.create && rules.exclusive) flags |= O_EXCL;
  UniqueFd file(::openat(directory_fd, name.c_str(), flags, rules.mode));
  if (!file.valid()) {
    switch (errno) {
      case ENOENT:
        // With create, it is the directory that is missing, not the file.
        return rules.create ? io_failure() : fail(FileError::NotFound, errno);
      case ELOOP:
        return rules.links == Links::Refuse ? fail(FileError::SymbolicLink, errno) : io_failure();
      case ENXIO:
      case EISDIR:
        return fail(FileError::NotRegularFile, errno);
      default:
        return io_failure();
    }
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return io_failure();
  if (!S_ISREG(info.st_mode)) return fail(FileError::NotRegularFile);
  return OpenFile{std::move(file), status_of(info)};
}

std::expected<UniqueFd, FileFailure> create_file(const fs::path& path, mode_t mode) {
  io_thread::blocking("file creation", path.native());
  // Exclusive: nothing already there is opened, a FIFO or a link included.
  auto made = open_kept(AT_FDCWD, path.string(),
                        {.write = true, .create = true, .exclusive = true, .mode = mode});
  if (!made) return std::unexpected(made.error());
  // The umask may have narrowed the mode the file was made with.
  if (::fchmod(made->fd.get(), mode) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    return io_failure(saved);
  }
  return std::move(made->fd);
}

std::expected<OpenFile, FileFailure> open_lock_file(const fs::path& path, mode_t mode) {
  io_thread::blocking("lock file open", path.native());
  return open_kept(AT_FDCWD, path.string(), {.write = true, .create = true, .mode = mode});
}

std::expected<UniqueFd, FileFailure> open_file_at(int directory_fd, const std::string& name,
                                                  const OpenRules& rules) {
  io_thread::blocking_at("file open", directory_fd, name);
  auto opened = open_kept(directory_fd, name, rules);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

std::expected<UniqueFd, FileFailure> open_file(const fs::path& path, const OpenRules& rules) {
  return open_file_at(AT_FDCWD, path.string(), rules);
}

std::expected<UniqueFd, FileFailure> open_directory(const fs::path& path, Links links) {
  io_thread::blocking("directory open", path.native());
  if (path.empty()) return fail(FileError::InvalidPath);
  return open_directory_in(AT_FDCWD, path.c_str(), links);
}

std::expected<UniqueFd, FileFailure> open_directory_at(int directory_fd, const std::string& name) {
  io_thread::blocking_at("directory open", directory_fd, name);
  if (name.empty()) return fail(FileError::InvalidPath);
  return open_directory_in(directory_fd, name.c_str(), Links::Refuse);
}

bool refused(const FileFailure& failure) {
  switch (failure.kind) {
    case FileError::SymbolicLink:
    case FileError::NotRegularFile:
    case FileError::SeveralLinks:
    case FileError::ForeignOwner:
    case FileError::FileNotPrivate:
    case FileError::TooLarge:
      return true;
    default:
      return false;
  }
}

std::expected<std::string, FileFailure> read_file(const fs::path& path, const ReadRules& rules,
                                                  Status* opened) {
  return read_file_at(AT_FDCWD, path.string(), rules, opened);
}

std::expected<Status, FileFailure> status(const fs::path& path, Links links) {
  io_thread::blocking("file status", path.native());
  struct stat info {};
  const int follow = links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(AT_FDCWD, path.c_str(), &info, follow) != 0) return io_failure();
  return status_of(info);
}

std::expected<Status, FileFailure> status_at(int directory_fd, const std::string& name,
                                             Links links) {
  io_thread::blocking_at("file status", directory_fd, name);
  if (name.empty()) return fail(FileError::InvalidPath);
  struct stat info {};
  const int follow = links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(directory_fd, name.c_str(), &info, follow) != 0) return io_failure();
  return status_of(info);
}

std::expected<bool, FileFailure> presence(const fs::path& path) {
  auto seen = file_access::status(path);
  if (seen) return true;
  if (seen.error().kind == FileError::NotFound) return false;
  return std::unexpected(seen.error());
}

std::expected<std::vector<Entry>, FileFailure> list_directory(const fs::path& path,
                                                              std::size_t max_entries) {
  auto listed = list_entries(path, {.max_entries = max_entries});
  if (!listed) return std::unexpected(listed.error());
  if (listed->more) return fail(FileError::TooLarge);
  return std::move(listed->entries);
}

std::expected<Listing, FileFailure> list_entries(const fs::path& path, const ListRules& rules) {
  io_thread::blocking("directory listing", path.native());
  auto dir = open_real_directory(path, rules.links);
  if (!dir) return std::unexpected(dir.error());
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir->get()), &::closedir);
  if (!listing) return io_failure();
  dir->release();  // the listing owns it now
  Listing listed;
  std::vector<Entry>& entries = listed.entries;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (entries.size() == rules.max_entries) {
      listed.more = true;
      return listed;
    }
    Kind kind = Kind::Other;
    switch (entry->d_type) {
      case DT_REG:
        kind = Kind::Regular;
        break;
      case DT_DIR:
        kind = Kind::Directory;
        break;
      case DT_LNK:
        kind = Kind::SymbolicLink;
        break;
      case DT_FIFO:
        kind = Kind::Fifo;
        break;
      case DT_SOCK:
        kind = Kind::Socket;
        break;
      case DT_CHR:
        kind = Kind::CharacterDevice;
        break;
      case DT_BLK:
        kind = Kind::BlockDevice;
        break;
      default: {
        // Some file systems do not say in the entry.
        struct stat info {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return io_failure();
        }
        kind = kind_of(info.st_mode);
      }
    }
    entries.push_back(Entry{std::string(name), kind});
    errno = 0;
  }
  if (errno != 0) return io_failure();
  return listed;
}

std::expected<void, FileFailure> make_directory(const fs::path& path, const DirectoryRules& rules) {
  io_thread::blocking("directory creation", path.native());
  if (path.empty()) return fail(FileError::InvalidPath);
  if (rules.parents) {
    // Each missing component in turn, as `mkdir -p` makes them, less the umask. Only the
    // directory asked for gets the rules' mode.
    fs::path prefix;
    for (auto part = path.begin(); part != path.end(); ++part) {
      prefix /= *part;
      if (std::next(part) == path.end() || *part == "/" || part->empty()) continue;
      if (::mkdir(prefix.c_str(), rules.parent_mode) != 0 && errno != EEXIST) return io_failure();
    }
  }
  bool made = false;
  if (::mkdir(path.c_str(), rules.mode) == 0) {
    made = true;
  } else if (errno != EEXIST || rules.fresh) {
    return io_failure();
  }
  auto dir = open_real_directory(path);
  if (!dir) return std::unexpected(dir.error());
  if ((made || rules.set_mode) && ::fchmod(dir->get(), rules.mode) != 0) return io_failure();
  if (made && rules.sync_parent) {
    if (const int failed = sync_directory_of(path); failed != 0) return fail(FileError::Io, failed);
  }
  return {};
}

std::expected<void, FileFailure> make_directory_at(int directory_fd, const std::string& name,
                                                   mode_t mode) {
  io_thread::blocking_at("directory creation", directory_fd, name);
  if (name.empty()) return fail(FileError::InvalidPath);
  if (::mkdirat(directory_fd, name.c_str(), mode) != 0) return io_failure();
  auto dir = open_directory_in(directory_fd, name.c_str(), Links::Refuse);
  if (!dir) return std::unexpected(dir.error());
  if (::fchmod(dir->get(), mode) != 0) return io_failure();
  return {};
}

std::expected<bool, FileFailure> remove_file(const fs::path& path) {
  io_thread::blocking("file removal", path.native());
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno == EISDIR) return fail(FileError::NotRegularFile, errno);
  return io_failure();
}

std::expected<bool, FileFailure> remove_file_at(int directory_fd, const std::string& name) {
  io_thread::blocking_at("file removal", directory_fd, name);
  if (name.empty()) return fail(FileError::InvalidPath);
  if (::unlinkat(directory_fd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno == EISDIR) return fail(FileError::NotRegularFile, errno);
  return io_failure();
}

std::expected<bool, FileFailure> remove_directory(const fs::path& path) {
  io_thread::blocking("directory removal", path.native());
  if (::rmdir(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno == ENOTDIR) return fail(FileError::DirectoryNotReal, errno);
  return io_failure();
}

std::expected<std::size_t, FileFailure> remove_tree(const fs::path& path) {
  io_thread::blocking("tree removal", path.native());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::size_t{0};
    return io_failure();
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) == 0) return std::size_t{1};
    return errno == ENOENT ? std::expected<std::size_t, FileFailure>(0) : io_failure();
  }
  auto dir = open_real_directory(path);
  if (!dir) {
    // Replaced by something else since the lstat: leave it to the caller to look again.
    return std::unexpected(dir.error());
  }
  auto removed = remove_children(dir->get(), 0);
  if (!removed) return removed;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return io_failure();
  return *removed + 1;
}

std::expected<void, FileFailure> move(const fs::path& from, const fs::path& to,
                                      const MoveRules& rules) {
  io_thread::blocking("file move", from.native());
  io_thread::blocking("file move", to.native());
  if (rules.replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_failure();
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return io_failure();
    // No exclusive rename on this file system: link() still refuses a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) return io_failure();
    ::unlink(from.c_str());
  }
  if (rules.sync_directory) {
    if (const int failed = sync_directory_of(to); failed != 0) return fail(FileError::Io, failed);
    if (parent_of(from) != parent_of(to)) {
      if (const int failed = sync_directory_of(from); failed != 0) {
        return fail(FileError::Io, failed);
      }
    }
  }
  return {};
}

std::expected<void, FileFailure> set_mode(const fs::path& path, mode_t mode) {
  io_thread::blocking("mode change", path.native());
  if (::chmod(path.c_str(), mode) != 0) return io_failure();
  return {};
}

std::expected<std::string, FileFailure> read_link(const fs::path& path) {
  io_thread::blocking("link read", path.native());
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) {
    if (errno == EINVAL) return fail(FileError::InvalidPath, errno);
    return io_failure();
  }
  if (static_cast<std::size_t>(length) == target.size()) return fail(FileError::TooLarge);
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::expected<void, FileFailure> replace_link(const fs::path& path, const fs::path& target,
                                              const LinkRules& rules) {
  io_thread::blocking("link replacement", path.native());
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(FileError::InvalidPath);
  fs::path temporary;
  if (rules.temporary_name.empty()) {
    const auto suffix = random_suffix();
    if (!suffix) return fail(FileError::Io, suffix.error());
    temporary = parent_of(path) / ("." + name.string() + ".link-" + *suffix);
  } else {
    const fs::path own(rules.temporary_name);
    if (own != own.filename() || own == "." || own == "..") return fail(FileError::InvalidPath);
    temporary = parent_of(path) / own;
    ::unlink(temporary.c_str());  // what an earlier run left there
  }
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return io_failure();
  if (rules.before_move) rules.before_move();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return io_failure(saved);
  }
  if (const int failed = sync_directory_of(path); failed != 0) return fail(FileError::Io, failed);
  return {};
}

std::expected<fs::path, FileFailure> resolve(const fs::path& path) {
  io_thread::blocking("path resolution", path.native());
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        &std::free);
  if (!resolved) return io_failure();
  return fs::path(resolved.get());
}

std::expected<Space, FileFailure> free_space(const fs::path& path) {
  io_thread::blocking("free space query", path.native());
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return io_failure();
  const auto unit = static_cast<std::uint64_t>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
  const auto times_unit = [unit](std::uint64_t count) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(count, unit, &bytes) ? UINT64_MAX : bytes;
  };
  return Space{.capacity = times_unit(info.f_blocks), .available = times_unit(info.f_bavail)};
}

}  // namespace kelvo_support::file_access
