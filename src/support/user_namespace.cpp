#include "support/user_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/file_access.hpp"
#include "support/io_thread.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_support::user_namespace {
namespace {

// The inode of the initial user namespace, fixed by the kernel (PROC_USER_INIT_INO).
constexpr std::uint64_t kInitialNamespaceInode = 0xEFFFFFFDU;

// In the forked child only system calls are made: the parent may have had other threads.
bool write_whole(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool written = ::write(fd, text, static_cast<std::size_t>(size)) == size;
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

// Each namespace keeps the child's ids as they are, so the next can be made from it.
[[noreturn]] void descend(int report, const char* uid_map, const char* gid_map) {
  Probe probe;
  while (probe.made <= kDeepestLevel) {
    if (::unshare(CLONE_NEWUSER) != 0) {
      probe.refusal = errno;
      break;
    }
    ++probe.made;
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", uid_map) ||
        !write_whole("/proc/self/gid_map", gid_map)) {
      // Not a depth: whatever refused the map says nothing of the level.
      probe.refusal = errno;
      probe.made = -1;
      break;
    }
  }
  const bool sent = ::write(report, &probe, sizeof probe) == static_cast<ssize_t>(sizeof probe);
  ::_exit(sent ? 0 : 1);
}

}  // namespace

Level level_of(const Probe& probe) {
  if (probe.refusal != ENOSPC && probe.refusal != EUSERS) return Level::Unknown;
  if (probe.made < 0 || probe.made >= kDeepestLevel) return Level::Unknown;
  return probe.made == kDeepestLevel - 1 ? Level::Child : Level::Nested;
}

std::optional<Probe> probe_below() {
  io_thread::blocking("user namespace probe");
  const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  // No handler of this process may run in the child; it ends with every signal still blocked.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) descend(writing.get(), uid_map.c_str(), gid_map.c_str());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return std::nullopt;
  writing.reset();
  Probe probe;
  std::size_t got = 0;
  auto* into = reinterpret_cast<char*>(&probe);
  while (got < sizeof probe) {
    const auto count = ::read(reading.get(), into + got, sizeof probe - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (got != sizeof probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return probe;
}

Level level() {
  namespace file_access = kelvo_support::file_access;
  const auto own = file_access::status("/proc/self/ns/user", file_access::Links::Follow);
  if (!own) {
    // A kernel without user namespaces has no such file, but a /proc all the same.
    const bool without = own.error().kind == file_access::FileError::NotFound &&
                         file_access::presence("/proc/self/status").value_or(false);
    return without ? Level::Initial : Level::Unknown;
  }
  if (own->identity.inode == kInitialNamespaceInode) return Level::Initial;
  const auto probe = probe_below();
  return probe ? level_of(*probe) : Level::Unknown;
}

}  // namespace kelvo_support::user_namespace
