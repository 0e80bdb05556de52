#pragma once

// A request whose body comes slowly, and a stop sent while it is on its way: how long the door
// took to answer after the stop, and how much of the body it had by then.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_ports.hpp"

namespace kelvo_test {

struct TrickledAnswer {
  // Everything the door wrote, to its close.
  std::string answer;
  // Body bytes sent before the answer began to come.
  std::size_t body_sent = 0;
  // From the stop to the answer's first byte; none when no stop was sent.
  std::optional<std::chrono::milliseconds> after_stop;
  // The body could still be sent in full: the door went on reading it.
  bool body_whole = false;
};

// Sends `head`, then `body` in pieces of `piece` bytes every `pause` (2 KB/s by default). Once
// `stop_after` bytes of the body are out, `stop` is called; the body goes on coming until the
// answer begins or a send fails, and the answer is then read to its close.
// `fd` is a connected socket, closed here.
inline TrickledAnswer trickle_through_stop_on(
    int fd, const std::string& head, std::string_view body, std::size_t stop_after,
    const std::function<void()>& stop, std::size_t piece = 200,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100)) {
  TrickledAnswer out;
  if (fd < 0) return out;
  const auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  };
  const auto readable = [fd](std::chrono::milliseconds within) {
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, static_cast<int>(within.count())) > 0;
  };
  std::optional<std::chrono::steady_clock::time_point> stopped;
  bool answered = false;
  if (send_all(head)) {
    while (!answered) {
      if (!stopped && out.body_sent >= stop_after) {
        stop();
        stopped = std::chrono::steady_clock::now();
      }
      if (out.body_sent == body.size()) {
        out.body_whole = true;
        break;
      }
      const auto next = body.substr(out.body_sent, piece);
      if (!send_all(next)) break;
      out.body_sent += next.size();
      answered = readable(pause);
    }
  }
  // The answer's first byte, when it has not come yet.
  if (!answered) answered = readable(std::chrono::milliseconds(20'000));
  if (answered && stopped) {
    out.after_stop = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *stopped);
  }
  const timeval timeout{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char chunk[4096];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    out.answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// As above, on a fresh connection to 127.0.0.1:`port`.
inline TrickledAnswer trickle_through_stop(std::uint16_t port, const std::string& head,
                                           std::string_view body, std::size_t stop_after,
                                           const std::function<void()>& stop) {
  return trickle_through_stop_on(connect_loopback(port), head, body, stop_after, stop);
}

}  // namespace kelvo_test
