#pragma once

// Kills a writer the moment a name appears in a directory, before its next step.
//
//   kelvo_test::OneProcessor pinned;            // this thread and the children it starts
//   kelvo_test::NameWatch watch(dir);
//   ... start the child, lowered with kelvo_test::lower_priority() in a forked child or with
//       kelvo_test::lowered_command() before the executable ...
//   watch.kill_when(child, [](std::string_view name) { return name == "record.json"; }, 10s);
//
// The child shares this thread's one processor. While it waits, this thread runs at a real-time
// priority where the machine allows it, so the event that wakes it preempts the child at once and
// the kill lands between the system call that made the name and whatever the child would have
// done next; the child keeps its normal share of the processor meanwhile, whatever else the
// machine runs. Elsewhere the child runs at the lowest nice level instead, which the woken thread
// preempts as well, though not as surely.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Runs the calling thread at the lowest real-time priority while it lives, where the machine
// allows it; `raised()` says whether it did.
class Preempting {
 public:
  Preempting() {
    policy_ = ::sched_getscheduler(0);
    ::sched_getparam(0, &param_);
    const sched_param lowest{.sched_priority = ::sched_get_priority_min(SCHED_FIFO)};
    raised_ = policy_ >= 0 && ::sched_setscheduler(0, SCHED_FIFO, &lowest) == 0;
  }
  Preempting(const Preempting&) = delete;
  Preempting& operator=(const Preempting&) = delete;
  ~Preempting() {
    if (raised_) ::sched_setscheduler(0, policy_, &param_);
  }
  bool raised() const { return raised_; }

 private:
  int policy_ = -1;
  sched_param param_{};
  bool raised_ = false;
};

// Whether a waiting watch preempts a child of normal priority.
inline bool watch_preempts() {
  static const bool preempts = Preempting().raised();
  return preempts;
}

// For a forked child: lowered only where the watch cannot preempt it otherwise.
inline void lower_priority() {
  if (!watch_preempts()) ::setpriority(PRIO_PROCESS, 0, 19);
}

// The words that start `command` as a child to watch, the first its program: lowered only where
// the watch cannot preempt it.
inline std::vector<std::string> lowered_command(std::vector<std::string> command) {
  if (!watch_preempts()) command.insert(command.begin(), {"/usr/bin/nice", "-n", "19"});
  return command;
}

class NameWatch {
 public:
  explicit NameWatch(const std::filesystem::path& directory)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("inotify failed");
    }
    // Settled here, before the child is forked, so the child only reads the answer.
    watch_preempts();
  }
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  ~NameWatch() { ::close(fd_); }

  // True at the first name that `wanted` accepts; false when none came in time.
  bool wait_for(const std::function<bool(std::string_view)>& wanted,
                std::chrono::milliseconds limit) {
    const Preempting preempting;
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
