#pragma once

// Kills a writer the moment a name appears in a directory, before its next step.
//
//   kelvo_test::OneProcessor pinned;            // this thread and the children it starts
//   kelvo_test::NameWatch watch(dir);
//   ... start the child at idle priority (kelvo_test::idle_priority() in a forked child,
//       "chrt --idle 0" before the executable) ...
//   watch.kill_when(child, [](std::string_view name) { return name == "record.json"; }, 10s);
//
// The child shares this thread's one processor at idle priority, so the event that wakes this
// thread preempts the child at once, and the kill lands between the system call that made the
// name and whatever the child would have done next.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace kelvo_test {

// Pins the calling thread, and so every child it starts, to the processor it runs on now.
class OneProcessor {
 public:
  OneProcessor() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) {
      throw std::runtime_error("sched_getaffinity failed");
    }
    const int processor = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(processor < 0 ? 0 : processor), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      throw std::runtime_error("sched_setaffinity failed");
    }
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  ~OneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_{};
};

// For a forked child: from now on it runs only when nothing else on its processor wants to.
inline void idle_priority() {
  const sched_param none{};
  ::sched_setscheduler(0, SCHED_IDLE, &none);
}

class NameWatch {
 public:
  explicit NameWatch(const std::filesystem::path& directory)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("inotify failed");
    }
  }
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  ~NameWatch() { ::close(fd_); }

  // True at the first name that `wanted` accepts; false when none came in time.
  bool wait_for(const std::function<bool(std::string_view)>& wanted,
                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) std::array<char, 8192> buffer{};
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && wanted(std::string_view(event->name))) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

  // SIGKILLs `child` at the first name that `wanted` accepts; false when none came in time.
  bool kill_when(pid_t child, const std::function<bool(std::string_view)>& wanted,
                 std::chrono::milliseconds limit) {
    if (!wait_for(wanted, limit)) return false;
    ::kill(child, SIGKILL);
    return true;
  }

 private:
  int fd_;
};

}  // namespace kelvo_test
