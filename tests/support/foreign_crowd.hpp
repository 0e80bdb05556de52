#pragma once

// A crowd of connections held on a door by a program of another user (the test drops to uid
// 65534 when it runs as root): each connection sends its opening bytes (none for an idle crowd),
// then, when asked, one more byte at every `drip` interval, and is opened again, with the same
// bytes, as soon as the door answers or cuts it. It runs in a child process until the crowd is
// destroyed.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo_test {

class ForeignCrowd {
 public:
  static constexpr std::size_t kMost = 512;

  ForeignCrowd(const char* address, std::uint16_t port, std::size_t size, std::string opening,
               std::chrono::milliseconds drip = std::chrono::milliseconds::zero())
      : opening_(std::move(opening)), drip_(drip) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target_.sin_addr);
    size_ = size < kMost ? size : kMost;
    child_ = ::fork();
    if (child_ == 0) run();
  }
  ForeignCrowd(const ForeignCrowd&) = delete;
  ForeignCrowd& operator=(const ForeignCrowd&) = delete;
  ~ForeignCrowd() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

  bool started() const { return child_ > 0; }

 private:
  // Only system calls from here on: the test process may have had other threads at the fork.
  [[noreturn]] void run() {
    if (::geteuid() == 0) {
      const gid_t other = 65534;
      if (::setgroups(1, &other) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
    }
    std::array<pollfd, kMost> sockets{};
    for (std::size_t i = 0; i < size_; ++i) sockets[i] = {open_one(), POLLIN, 0};
    auto next_drip = std::chrono::steady_clock::now() + drip_;
    for (;;) {
      ::poll(sockets.data(), size_, 50);
      if (drip_ != std::chrono::milliseconds::zero() &&
          std::chrono::steady_clock::now() >= next_drip) {
        next_drip += drip_;
        for (std::size_t i = 0; i < size_; ++i) {
          if (sockets[i].fd >= 0) ::send(sockets[i].fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      for (std::size_t i = 0; i < size_; ++i) {
        if (sockets[i].fd >= 0 && sockets[i].revents == 0) continue;
        if (sockets[i].fd >= 0) ::close(sockets[i].fd);
        sockets[i] = {open_one(), POLLIN, 0};
      }
    }
  }

  int open_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0 ||
        (!opening_.empty() && ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) < 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  sockaddr_in target_{};
  std::size_t size_ = 0;
  std::string opening_;
  std::chrono::milliseconds drip_;
  pid_t child_ = -1;
};

}  // namespace kelvo_test
