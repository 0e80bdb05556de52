#pragma once

// Another process holding an advisory lock: flock(1) keeps the lock on a file or directory
// until it is killed, as a stuck command or a slow peer would.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace kelvo_test {

class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& path, bool shared = false) {
    std::string program = "/usr/bin/flock";
    std::string mode = shared ? "--shared" : "--exclusive";
    std::string target = path.string();
    std::string sleep = "sleep";
    std::string forever = "600";
    char* argv[] = {program.data(), mode.data(), target.data(), sleep.data(), forever.data(),
                    nullptr};
    // A group of its own, so the stop reaches flock and its sleep together.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("cannot start flock");
    // Held once an exclusive try of our own is turned away.
    for (int i = 0; i < 500; ++i) {
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (busy) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    release();
    throw std::runtime_error("flock never took " + target);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }

  void release() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvo_test
