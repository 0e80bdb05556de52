#pragma once

// One connection of the gateway's HTTP/1.1, as the app gateway and the engine door both speak it:
// a limit over each read or write, the head read under its bound, the body read by its declared
// length, the answer written and the sending side shut. Internal to the doors: it carries Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

class SocketPresence;

// Ends the current step when it overruns: a read is cancelled, so the refusal can still be
// written; a write closes the socket. Re-arming replaces the previous limit.
class ConnectionDeadline {
 public:
  ConnectionDeadline(const boost::asio::ip::tcp::socket::executor_type& executor,
                     std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline();

  // Between a stream's writes nothing is limited: its polls have their own bounds.
  void disarm();

  // Set once a limit ran out, for a read started after the cancel had nothing to cancel.
  bool expired() const { return *expired_; }

  void arm(std::chrono::milliseconds limit, bool reading);

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

// The body after a head: what the head's reads already took first, then the socket, under the
// body limit and with the permit given back to a stall.
class SocketBody final : public BodySource {
 public:
  SocketBody(std::shared_ptr<boost::asio::ip::tcp::socket> socket, ConnectionDeadline& deadline,
             std::string leftover, const GatewayLimits& limits,
             const ConnectionPermits::Permit& permit, SocketPresence& presence);

  boost::asio::awaitable<BodyRead> read(std::optional<std::uint64_t> content_length,
                                        std::uint64_t cap) override;
  boost::asio::awaitable<std::optional<Refusal>> read_pieces(
      std::optional<std::uint64_t> content_length, std::uint64_t cap, const Piece& piece) override;

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  ConnectionDeadline& deadline_;
  std::string leftover_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds stall_;
  const ConnectionPermits::Permit& permit_;
  SocketPresence& presence_;
};

// Reads until the head is complete or refused; `received` keeps every byte read, the body's
// first bytes included. The head limit is armed here.
boost::asio::awaitable<HeadProgress> read_request_head(
    const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, ConnectionDeadline& deadline,
    std::chrono::milliseconds limit, std::string& received);

// Writes a JSON or raw answer under the write limit and shuts the sending side; a stream is
// not written here.
boost::asio::awaitable<void> write_answer(boost::asio::ip::tcp::socket& socket,
                                          ConnectionDeadline& deadline,
                                          std::chrono::milliseconds limit, const Answer& answer);

// A door's acceptor on a strand of its own, closed when the door's stop comes; none when the
// stop came first. The accept loop removes `waiter` once it ends.
struct OpenDoor {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint64_t waiter = 0;
};
std::optional<OpenDoor> open_door(boost::asio::io_context& io, daemon::LoopbackListener listener,
                                  daemon::DoorStop& stop);

}  // namespace kelvo_agent::app_gateway
