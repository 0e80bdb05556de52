#pragma once

// Whether the client of a door connection is still there while its request waits: once the body
// is in, the end of the stream or an error on the socket means the client has gone. Internal to
// the doors: it carries Asio.

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "agent/doors/drain_signals.hpp"

namespace kelvo_agent::app_gateway {

class SocketPresence {
 public:
  explicit SocketPresence(std::shared_ptr<boost::asio::ip::tcp::socket> socket)
      : socket_(std::move(socket)) {}
  SocketPresence(const SocketPresence&) = delete;
  SocketPresence& operator=(const SocketPresence&) = delete;
  // The connection closes its socket after this, which ends the watch.
  ~SocketPresence() { *ended_ = true; }

  std::shared_ptr<const kelvo_agent::ClientPresence> presence() const { return presence_; }

  // The body is read (or none was declared): from now on the socket is watched. Runs on the
  // connection's strand.
  void body_in() {
    if (watching_) return;
    watching_ = true;
    boost::asio::co_spawn(socket_->get_executor(), watch(socket_, presence_, ended_),
                          boost::asio::detached);
  }

 private:
  static boost::asio::awaitable<void> watch(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                            std::shared_ptr<kelvo_agent::ClientPresence> presence,
                                            std::shared_ptr<bool> ended) {
    // Bytes after the request are never read as a request; a client that keeps sending is there.
    std::size_t ignored_bytes = 0;
    std::array<char, 512> bytes{};
    for (;;) {
      auto [error] = co_await socket->async_wait(boost::asio::ip::tcp::socket::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      if (*ended) co_return;
      // A read deadline's cancel is not the client's doing; a close under the connection (its
      // permit taken over) leaves nobody to answer.
      if (error == boost::asio::error::operation_aborted && socket->is_open()) continue;
      if (error) {
        presence->leave();
        co_return;
      }
      const auto got = ::recv(socket->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        presence->leave();
        co_return;
      }
      if (got > 0) ignored_bytes += static_cast<std::size_t>(got);
      if (ignored_bytes > kIgnoredBytes) co_return;
    }
  }

  static constexpr std::size_t kIgnoredBytes = 65'536;

  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::shared_ptr<kelvo_agent::ClientPresence> presence_ =
      std::make_shared<kelvo_agent::ClientPresence>();
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  bool watching_ = false;
};

}  // namespace kelvo_agent::app_gateway
