#pragma once

// A daemon stand-in on a real Unix socket: each connection reads one request line and gets the
// next canned answer, so a command's handling of answers no real daemon gives can be shown.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo_test {

class CannedDaemon {
 public:
  explicit CannedDaemon(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("the canned daemon could not listen on " + path_.string());
    }
  }
  CannedDaemon(const CannedDaemon&) = delete;
  CannedDaemon& operator=(const CannedDaemon&) = delete;
  ~CannedDaemon() { ::close(fd_); }

  // Serves one connection per answer, in order, on a thread; join it once the command has ended.
  // A connection that does not come within 10 s ends the serving, so a command that stopped
  // asking early cannot hold the test.
  std::thread serve(std::vector<std::string> answers) {
    return std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 10'000) <= 0) return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string line;
        char c = 0;
        while (::read(client, &c, 1) == 1 && c != '\n') line.push_back(c);
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(line);
        }
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  std::thread serve(std::string answer) {
    return serve(std::vector<std::string>{std::move(answer)});
  }

  // The request lines read so far; read once the serving thread is joined.
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kelvo_test
