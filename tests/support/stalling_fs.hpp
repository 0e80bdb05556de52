#pragma once

// A file system whose fsync can be made to hang, as on a hung mount: a FUSE file system served by
// a thread of the test, passing every call through to a backing directory, and mounted in the
// test's own mount namespace. Once `stall_fsyncs` is called, every fsync of a regular file waits
// unanswered until `release`, or until its caller is killed (the kernel then interrupts it and
// it fails with EINTR, as a killable wait on a hung network mount does).
//
//   kelvo_test::StallingFs fs(backing_dir, mount_point);
//   fs.stall_fsyncs();  ... fs.stalled() ...  fs.release();
//
// Mounting needs /dev/fuse and the right to mount: `StallingFs::unavailable()` says why not.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_test {

class StallingFs {
 public:
  StallingFs(std::filesystem::path backing, std::filesystem::path mount_point)
      : backing_(std::move(backing)), mount_point_(std::move(mount_point)) {
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device_ < 0) throw std::runtime_error("cannot open /dev/fuse: " + errno_text());
    const std::string options = "fd=" + std::to_string(device_) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("stalling", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
      const std::string why = errno_text();
      ::close(device_);
      throw std::runtime_error("cannot mount a FUSE file system: " + why);
    }
    paths_[FUSE_ROOT_ID] = "";
    ids_[""] = FUSE_ROOT_ID;
    server_ = std::thread([this] { serve(); });
  }

  StallingFs(const StallingFs&) = delete;
  StallingFs& operator=(const StallingFs&) = delete;

  ~StallingFs() {
    release();
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    stopping_.store(true);
    server_.join();
    for (const auto& [fh, fd] : files_) ::close(fd);
    ::close(device_);
  }

  // None when a FUSE file system can be mounted here; otherwise why not.
  static std::optional<std::string> unavailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened: " + errno_text();
    ::close(fd);
    return std::nullopt;
  }

  // From now on every fsync of a regular file waits unanswered.
  void stall_fsyncs() { stalling_.store(true); }

  // How many fsyncs wait now.
  std::size_t stalled() const {
    const std::lock_guard lock(mutex_);
    return stalled_.size();
  }

  // Does the waiting fsyncs, answers them, and stalls no more.
  void release() {
    stalling_.store(false);
    const std::lock_guard lock(mutex_);
    for (const auto& [unique, fh] : stalled_) {
      const auto found = files_.find(fh);
      const int error = found == files_.end() || ::fsync(found->second) == 0 ? 0 : errno;
      reply(unique, error, nullptr, 0);
    }
    stalled_.clear();
  }

 private:
  static std::string errno_text() { return std::strerror(errno); }

  std::string backing_path(const std::string& relative) const {
    return relative.empty() ? backing_.string() : (backing_ / relative).string();
  }

  std::string child_path(std::uint64_t parent, const char* name) const {
    const auto found = paths_.find(parent);
    if (found == paths_.end()) return {};
    return found->second.empty() ? std::string(name) : found->second + "/" + name;
  }

  std::uint64_t node_of(const std::string& relative) {
    if (const auto found = ids_.find(relative); found != ids_.end()) return found->second;
    const std::uint64_t id = next_id_++;
    ids_[relative] = id;
    paths_[id] = relative;
    return id;
  }

  static fuse_attr attr_of(const struct stat& st) {
    fuse_attr attr{};
    attr.ino = st.st_ino;
    attr.size = static_cast<std::uint64_t>(st.st_size);
    attr.blocks = static_cast<std::uint64_t>(st.st_blocks);
    attr.atime = static_cast<std::uint64_t>(st.st_atim.tv_sec);
    attr.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    attr.ctime = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
    attr.atimensec = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
    attr.mtimensec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    attr.ctimensec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    attr.mode = st.st_mode;
    attr.nlink = static_cast<std::uint32_t>(st.st_nlink);
    attr.uid = st.st_uid;
    attr.gid = st.st_gid;
    attr.rdev = static_cast<std::uint32_t>(st.st_rdev);
    attr.blksize = static_cast<std::uint32_t>(st.st_blksize);
    return attr;
  }

  void reply(std::uint64_t unique, int error, const void* body, std::size_t size) const {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + (error == 0 ? size : 0));
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
    // A request whose caller has gone answers ENOENT here, which changes nothing.
    static_cast<void>(::writev(device_, parts, error == 0 && size > 0 ? 2 : 1));
  }

  template <class T>
  void reply_with(std::uint64_t unique, const T& body) const {
    reply(unique, 0, &body, sizeof body);
  }

  // The entry of `relative`, or its errno.
  int entry(const std::string& relative, fuse_entry_out& out) {
    struct stat st {};
    if (::lstat(backing_path(relative).c_str(), &st) != 0) return errno;
    out = {};
    out.nodeid = node_of(relative);
    out.attr = attr_of(st);
    return 0;
  }

  void answer_entry(std::uint64_t unique, const std::string& relative) {
    fuse_entry_out out{};
    if (const int error = entry(relative, out); error != 0) return reply(unique, error, nullptr, 0);
    reply_with(unique, out);
  }

  void answer_attr(std::uint64_t unique, const std::string& relative) {
    struct stat st {};
    if (::lstat(backing_path(relative).c_str(), &st) != 0) return reply(unique, errno, nullptr, 0);
    fuse_attr_out out{};
    out.attr = attr_of(st);
    reply_with(unique, out);
  }

  std::uint64_t keep_file(int fd) {
    const std::uint64_t fh = next_fh_++;
    files_[fh] = fd;
    return fh;
  }

  void serve() {
    std::vector<char> buffer(1 << 21);
    while (!stopping_.load()) {
      pollfd ready{device_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(device_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ENOENT) continue;
        return;  // unmounted
      }
      if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
      const std::lock_guard lock(mutex_);
      handle(*reinterpret_cast<const fuse_in_header*>(buffer.data()),
             buffer.data() + sizeof(fuse_in_header));
    }
  }

  void handle(const fuse_in_header& in, const char* body) {
    const std::uint64_t unique = in.unique;
    const auto path = [&] {
      const auto found = paths_.find(in.nodeid);
      return found == paths_.end() ? std::string() : found->second;
    };
    switch (in.opcode) {
      case FUSE_INIT: {
        const auto& init = *reinterpret_cast<const fuse_init_in*>(body);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 1 << 20;
        out.time_gran = 1;
        out.max_pages = 256;
        return reply_with(unique, out);
      }
      case FUSE_LOOKUP:
        return answer_entry(unique, child_path(in.nodeid, body));
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        return;
      case FUSE_GETATTR:
        return answer_attr(unique, path());
      case FUSE_SETATTR: {
        const auto& set = *reinterpret_cast<const fuse_setattr_in*>(body);
        const std::string at = backing_path(path());
        int failed = 0;
        if ((set.valid & FATTR_MODE) != 0 && ::chmod(at.c_str(), set.mode & 07777) != 0) {
          failed = errno;
        }
        if (failed == 0 && (set.valid & FATTR_SIZE) != 0 &&
            ::truncate(at.c_str(), static_cast<off_t>(set.size)) != 0) {
          failed = errno;
        }
        if (failed == 0 && (set.valid & (FATTR_UID | FATTR_GID)) != 0 &&
            ::lchown(at.c_str(), (set.valid & FATTR_UID) != 0 ? set.uid : static_cast<uid_t>(-1),
                     (set.valid & FATTR_GID) != 0 ? set.gid : static_cast<gid_t>(-1)) != 0) {
          failed = errno;
        }
        if (failed == 0 && (set.valid & (FATTR_ATIME | FATTR_MTIME)) != 0) {
          timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
          if ((set.valid & FATTR_ATIME) != 0) {
            times[0] =
                (set.valid & FATTR_ATIME_NOW) != 0
                    ? timespec{0, UTIME_NOW}
                    : timespec{static_cast<time_t>(set.atime), static_cast<long>(set.atimensec)};
          }
          if ((set.valid & FATTR_MTIME) != 0) {
            times[1] =
                (set.valid & FATTR_MTIME_NOW) != 0
                    ? timespec{0, UTIME_NOW}
                    : timespec{static_cast<time_t>(set.mtime), static_cast<long>(set.mtimensec)};
          }
          if (::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) failed = errno;
        }
        if (failed != 0) return reply(unique, failed, nullptr, 0);
        return answer_attr(unique, path());
      }
      case FUSE_OPEN: {
        const auto& open = *reinterpret_cast<const fuse_open_in*>(body);
        const int flags = static_cast<int>(open.flags) & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
        const int fd = ::open(backing_path(path()).c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return reply(unique, errno, nullptr, 0);
        if ((open.flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
          const int error = errno;
          ::close(fd);
          return reply(unique, error, nullptr, 0);
        }
        fuse_open_out out{};
        out.fh = keep_file(fd);
        return reply_with(unique, out);
      }
      case FUSE_CREATE: {
        const auto& create = *reinterpret_cast<const fuse_create_in*>(body);
        const std::string relative = child_path(in.nodeid, body + sizeof(fuse_create_in));
        const int fd = ::open(backing_path(relative).c_str(),
                              static_cast<int>(create.flags) | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                              create.mode & 07777);
        if (fd < 0) return reply(unique, errno, nullptr, 0);
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{};
        if (const int error = entry(relative, out.entry); error != 0) {
          ::close(fd);
          return reply(unique, error, nullptr, 0);
        }
        out.open.fh = keep_file(fd);
        return reply_with(unique, out);
      }
      case FUSE_READ: {
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        const auto found = files_.find(read.fh);
        if (found == files_.end()) return reply(unique, EBADF, nullptr, 0);
        std::vector<char> data(read.size);
        const ssize_t got =
            ::pread(found->second, data.data(), data.size(), static_cast<off_t>(read.offset));
        if (got < 0) return reply(unique, errno, nullptr, 0);
        return reply(unique, 0, data.data(), static_cast<std::size_t>(got));
      }
      case FUSE_WRITE: {
        const auto& write = *reinterpret_cast<const fuse_write_in*>(body);
        const auto found = files_.find(write.fh);
        if (found == files_.end()) return reply(unique, EBADF, nullptr, 0);
        const ssize_t put = ::pwrite(found->second, body + sizeof(fuse_write_in), write.size,
                                     static_cast<off_t>(write.offset));
        if (put < 0) return reply(unique, errno, nullptr, 0);
        fuse_write_out out{};
        out.size = static_cast<std::uint32_t>(put);
        return reply_with(unique, out);
      }
      case FUSE_FLUSH:
        return reply(unique, 0, nullptr, 0);
      case FUSE_RELEASE: {
        const auto& release = *reinterpret_cast<const fuse_release_in*>(body);
        if (const auto found = files_.find(release.fh); found != files_.end()) {
          ::close(found->second);
          files_.erase(found);
        }
        return reply(unique, 0, nullptr, 0);
      }
      case FUSE_FSYNC: {
        const auto& sync = *reinterpret_cast<const fuse_fsync_in*>(body);
        if (stalling_.load()) {
          stalled_[unique] = sync.fh;
          return;
        }
        const auto found = files_.find(sync.fh);
        if (found == files_.end()) return reply(unique, EBADF, nullptr, 0);
        return reply(unique, ::fsync(found->second) == 0 ? 0 : errno, nullptr, 0);
      }
      case FUSE_INTERRUPT: {
        // The caller of a stalled fsync is being killed: it fails, and the caller may end.
        const auto& interrupt = *reinterpret_cast<const fuse_interrupt_in*>(body);
        if (stalled_.erase(interrupt.unique) != 0) reply(interrupt.unique, EINTR, nullptr, 0);
        return;
      }
      case FUSE_OPENDIR: {
        DIR* dir = ::opendir(backing_path(path()).c_str());
        if (dir == nullptr) return reply(unique, errno, nullptr, 0);
        std::vector<std::pair<std::string, dirent>> listed;
        while (const dirent* one = ::readdir(dir)) listed.emplace_back(one->d_name, *one);
        ::closedir(dir);
        const std::uint64_t fh = next_fh_++;
        listings_[fh] = std::move(listed);
        fuse_open_out out{};
        out.fh = fh;
        return reply_with(unique, out);
      }
      case FUSE_READDIR: {
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        const auto found = listings_.find(read.fh);
        if (found == listings_.end()) return reply(unique, EBADF, nullptr, 0);
        std::vector<char> out;
        for (std::size_t i = read.offset; i < found->second.size(); ++i) {
          const auto& [name, one] = found->second[i];
          const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
          if (out.size() + size > read.size) break;
          std::vector<char> record(size, 0);
          auto* dirent_out = reinterpret_cast<fuse_dirent*>(record.data());
          dirent_out->ino = one.d_ino;
          dirent_out->off = i + 1;
          dirent_out->namelen = static_cast<std::uint32_t>(name.size());
          dirent_out->type = one.d_type;
          std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          out.insert(out.end(), record.begin(), record.end());
        }
        return reply(unique, 0, out.data(), out.size());
      }
      case FUSE_RELEASEDIR: {
        const auto& release = *reinterpret_cast<const fuse_release_in*>(body);
        listings_.erase(release.fh);
        return reply(unique, 0, nullptr, 0);
      }
      case FUSE_FSYNCDIR: {
        const int fd = ::open(backing_path(path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return reply(unique, errno, nullptr, 0);
        const int error = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return reply(unique, error, nullptr, 0);
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        std::uint64_t new_parent = 0;
        unsigned flags = 0;
        const char* names = nullptr;
        if (in.opcode == FUSE_RENAME) {
          new_parent = reinterpret_cast<const fuse_rename_in*>(body)->newdir;
          names = body + sizeof(fuse_rename_in);
        } else {
          const auto& rename = *reinterpret_cast<const fuse_rename2_in*>(body);
          new_parent = rename.newdir;
          flags = rename.flags;
          names = body + sizeof(fuse_rename2_in);
        }
        const std::string from = child_path(in.nodeid, names);
        const std::string to = child_path(new_parent, names + std::strlen(names) + 1);
        if (::renameat2(AT_FDCWD, backing_path(from).c_str(), AT_FDCWD, backing_path(to).c_str(),
                        flags) != 0) {
          return reply(unique, errno, nullptr, 0);
        }
        if (const auto moved = ids_.find(from); moved != ids_.end()) {
          const std::uint64_t id = moved->second;
          ids_.erase(moved);
          if (const auto replaced = ids_.find(to); replaced != ids_.end()) {
            paths_.erase(replaced->second);
          }
          ids_[to] = id;
          paths_[id] = to;
        }
        return reply(unique, 0, nullptr, 0);
      }
      case FUSE_UNLINK:
      case FUSE_RMDIR: {
        const std::string relative = child_path(in.nodeid, body);
        const int done = in.opcode == FUSE_UNLINK ? ::unlink(backing_path(relative).c_str())
                                                  : ::rmdir(backing_path(relative).c_str());
        if (done != 0) return reply(unique, errno, nullptr, 0);
        ids_.erase(relative);
        return reply(unique, 0, nullptr, 0);
      }
      case FUSE_MKDIR: {
        const auto& make = *reinterpret_cast<const fuse_mkdir_in*>(body);
        const std::string relative = child_path(in.nodeid, body + sizeof(fuse_mkdir_in));
        if (::mkdir(backing_path(relative).c_str(), make.mode & 07777) != 0) {
          return reply(unique, errno, nullptr, 0);
        }
        return answer_entry(unique, relative);
      }
      case FUSE_STATFS: {
        struct statvfs st {};
        if (::statvfs(backing_.c_str(), &st) != 0) return reply(unique, errno, nullptr, 0);
        fuse_statfs_out out{};
        out.st.blocks = st.f_blocks;
        out.st.bfree = st.f_bfree;
        out.st.bavail = st.f_bavail;
        out.st.files = st.f_files;
        out.st.ffree = st.f_ffree;
        out.st.bsize = static_cast<std::uint32_t>(st.f_bsize);
        out.st.namelen = static_cast<std::uint32_t>(st.f_namemax);
        out.st.frsize = static_cast<std::uint32_t>(st.f_frsize);
        return reply_with(unique, out);
      }
      case FUSE_ACCESS:
        return reply(unique, 0, nullptr, 0);
      default:
        return reply(unique, ENOSYS, nullptr, 0);
    }
  }

  std::filesystem::path backing_;
  std::filesystem::path mount_point_;
  int device_ = -1;
  std::thread server_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalling_{false};
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> paths_;
  std::map<std::string, std::uint64_t> ids_;
  std::uint64_t next_id_ = FUSE_ROOT_ID + 1;
  std::map<std::uint64_t, int> files_;
  std::map<std::uint64_t, std::vector<std::pair<std::string, dirent>>> listings_;
  std::uint64_t next_fh_ = 1;
  // Unanswered fsyncs: the request's unique id to the file handle.
  std::map<std::uint64_t, std::uint64_t> stalled_;
};

}  // namespace kelvo_test
