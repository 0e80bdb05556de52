#pragma once

// The door on a real listener, run by two io threads marked as the daemon marks its own, with a
// pool for its file work, and a plain HTTP client over real sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/sealed_webdav/sealed_webdav.hpp"
#include "support/base64.hpp"
#include "support/io_thread.hpp"
#include "unit/agent/sealed_webdav/sealed_door_fixture.hpp"

namespace kelvo_test {

// A receive buffer set before connecting keeps the advertised window small.
inline int door_connect(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything until the door closes, or until `limit` passes.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    char chunk[65536];
    const auto count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string head;
  std::string body;
};

inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end + 4);
  reply.body = raw.substr(end + 4);
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const auto line_end = raw.find("\r\n", at);
    const auto line = raw.substr(at, line_end - at);
    const auto colon = line.find(": ");
    reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = line_end + 2;
  }
  return reply;
}

inline std::string exchange_raw(std::uint16_t port, std::string_view request) {
  const int fd = door_connect(port);
  if (fd < 0) return "<refused>";
  send_text(fd, request);
  auto raw = read_to_end(fd);
  ::close(fd);
  return raw;
}

inline std::string bearer(const StorageToken& token) { return "Bearer " + token.text; }

inline std::string basic(std::string_view user_and_token) {
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(user_and_token.data()), user_and_token.size());
  return "Basic " + kelvo_support::base64::encode_standard(bytes);
}

class RunningDoor : public DoorState {
 public:
  // `leftover_discovery`: a discovery file an earlier run left, in place before the door starts.
  explicit RunningDoor(const Files& files = {},
                       kelvo_agent::sealed_webdav::DoorLimits limits = fast_limits(),
                       std::optional<std::string> leftover_discovery = std::nullopt)
      : DoorState(files) {
    door_dir = dir.path() / "run";
    std::filesystem::create_directories(door_dir);
    if (leftover_discovery) std::ofstream(door_dir / "sealed-webdav.json") << *leftover_discovery;
    boost::asio::co_spawn(io,
                          kelvo_agent::sealed_webdav::lifecycle(door_dir, state, stop, limits,
                                                                file_pool.get_executor()),
                          [this](const std::exception_ptr&) { ended = true; });
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this] {
        const kelvo_support::io_thread::Marked io_thread;
        io.run();
      });
    }
  }
  RunningDoor(const RunningDoor&) = delete;
  RunningDoor& operator=(const RunningDoor&) = delete;
  ~RunningDoor() override {
    halt();
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  static kelvo_agent::sealed_webdav::DoorLimits fast_limits() {
    kelvo_agent::sealed_webdav::DoorLimits limits;
    limits.tick = std::chrono::milliseconds(20);
    return limits;
  }

  void halt() {
    stop->stopping = true;
    stop->notifier.notify_all();
  }

  // Waits until `ready` holds, for at most ten seconds.
  template <class Ready>
  static bool eventually(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }

  std::uint16_t up() {
    eventually([this] { return access().port.load() != 0; });
    return access().port.load();
  }

  Reply ask(std::string_view request) { return parse_reply(exchange_raw(up(), request)); }

  std::filesystem::path door_dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  // Declared after the io context, so it is joined first: work it still runs hands its caller
  // back to a context that is stopped but not yet gone.
  boost::asio::thread_pool file_pool{2};
  std::shared_ptr<kelvo_agent::StopSignal> stop = std::make_shared<kelvo_agent::StopSignal>();
  std::atomic<bool> ended{false};
  std::vector<std::thread> threads;
};

}  // namespace kelvo_test
