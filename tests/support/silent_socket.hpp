#pragma once

// A Unix socket that listens and never takes a connection: whoever connects and asks waits for
// an answer that never comes, as behind a daemon that has hung.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace kelvo_test {

class SilentSocket {
 public:
  // `backlog` 0 leaves room for one waiting connection, so the next connect finds it full.
  explicit SilentSocket(const std::filesystem::path& path, int backlog = 16) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, backlog) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("cannot listen on " + path.string());
    }
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  ~SilentSocket() { ::close(listener_); }

 private:
  int listener_ = -1;
};

}  // namespace kelvo_test
