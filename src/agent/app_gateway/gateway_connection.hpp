#pragma once

// One connection of the gateway's HTTP/1.1, as the app gateway and the engine door both speak it:
// a limit over each read or write, the head read under its bound, the body read by its declared
// length, the answer written and the sending side shut. Internal to the doors: it carries Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/app_gateway/socket_presence.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/base/door_sockets.hpp"
#include "agent/base/drain_cause.hpp"
#include "agent/base/operation_deadline.hpp"
#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

using kelvo_agent::OperationDeadline;

// The refusal, and the answer, of a connection that found every permit at work: 503 with `code`,
// the door's error object beside it and a retry-after, so that the client libraries raise it as
// the door's refusal and may come back.
Refusal busy_refusal(std::string_view code);
Answer busy_answer(std::string_view code);

// A connection whose permit a newcomer may take (it has no whole head yet, or its body stopped
// coming). Taken, its reads are cut and it is answered as busy, so its client reads a 503 it
// can act on instead of a connection closed under it.
class Eviction {
 public:
  explicit Eviction(std::string_view busy_code) : busy_code_(busy_code) {}

  // The `evict` the door's permits call, from any thread.
  std::function<void()> evictor(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) const;
  // On the connection's strand: whether the permit was taken.
  bool happened() const { return *taken_; }
  // On the connection's strand, once its head (or its body) is whole: settles `permit` as at
  // work and answers true, or answers false when a newcomer claimed it first. The take-over then
  // counts as happened here, and its cancel, still on its way, finds nothing left to stop.
  bool keeps(const ConnectionPermits::Permit& permit) const;
  std::string_view busy_code() const { return busy_code_; }

 private:
  std::shared_ptr<bool> taken_ = std::make_shared<bool>(false);
  std::string_view busy_code_;
};

// What a head declares of its body: its length, when the framing lets the client be held to it
// (none declared is none sent), and whether the client waits for "100 Continue" before sending.
struct DeclaredBody {
  std::optional<std::uint64_t> length;
  bool awaits_continue = false;
};

inline DeclaredBody declared_body(const RequestHead& head) {
  if (!head.framing_ok) return {};
  return {head.content_length.value_or(0), head.expect_continue};
}

// The body after a head: what the head's reads already took first, then the socket, under the
// body limit; the permit is given up only while the body comes too slowly. A client that waits
// for "100 Continue" is sent it only once a route reads the body and its declared length passes
// the route's cap, so a request refused on its head alone is answered before any body comes.
// A body still coming when the daemon's drain begins is answered with the drain at once: the
// route starts nothing with it.
class SocketBody final : public BodySource {
 public:
  // `declared.length` is the body's length by a sound head; none when the framing is not known.
  SocketBody(std::shared_ptr<boost::asio::ip::tcp::socket> socket, OperationDeadline& deadline,
             std::string leftover, DeclaredBody declared, const GatewayLimits& limits,
             const ConnectionPermits::Permit& permit, SocketPresence& presence,
             const Eviction& eviction, std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain);

  boost::asio::awaitable<BodyRead> read(std::optional<std::uint64_t> content_length,
                                        std::uint64_t cap) override;
  boost::asio::awaitable<std::optional<Refusal>> read_pieces(
      std::optional<std::uint64_t> content_length, std::uint64_t cap, const Piece& piece) override;

  // Bytes of the declared body still on their way, which the route never read; none when the
  // head declared no length it could be held to.
  std::optional<std::uint64_t> unread() const;

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  OperationDeadline& deadline_;
  std::string leftover_;
  std::optional<std::uint64_t> declared_;
  // "100 Continue" is still owed to a client that waits for it before it sends.
  bool continue_owed_ = false;
  // The body's bytes the head's reads took, and those read since from the socket.
  std::uint64_t early_ = 0;
  std::uint64_t taken_ = 0;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds write_limit_;
  std::chrono::milliseconds stall_;
  std::uint64_t rate_;
  const ConnectionPermits::Permit& permit_;
  SocketPresence& presence_;
  const Eviction& eviction_;
  std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain_;

  // The next bytes of the body, at most `room` of them, unless the drain begins first.
  boost::asio::awaitable<std::variant<std::size_t, Refusal>> next_bytes(char* into,
                                                                        std::size_t room);
  // A read that failed: the newcomer that took the permit cut it, or the body is truncated.
  Refusal cut_short() const;
  // Sends "100 Continue" when the client still waits for it; false when it could not be sent.
  boost::asio::awaitable<bool> let_body_come();
};

// Reads until the head is complete or refused, or the permit is taken; `received` keeps every
// byte read, the body's first bytes included. The head limit is armed here, and disarmed at the
// end.
boost::asio::awaitable<HeadProgress> read_request_head(
    const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, OperationDeadline& deadline,
    std::chrono::milliseconds limit, std::string& received, const Eviction& eviction);

// Writes a JSON or raw answer under the write limit and shuts the sending side; a stream is
// not written here. `ahead` is what the presence watch already sent ahead of it.
boost::asio::awaitable<void> write_answer(boost::asio::ip::tcp::socket& socket,
                                          OperationDeadline& deadline,
                                          std::chrono::milliseconds limit, const Answer& answer,
                                          const AnswerAhead& ahead);

// The socket budget of a door of this framing with `places` places: as many again may close
// without one, half of those lingering.
inline kelvo_agent::DoorSockets::Sizes door_socket_sizes(std::size_t places) {
  return {.places = places, .closing = places, .lingering = places / 2};
}

// The body bound of the doors' largest upload: a refused body up to this long is read to its end
// before the close.
inline constexpr std::uint64_t kLingerBodyMost = kModuleBodyCap;

// Ends a connection whose answer is written and whose sending side is shut. With a place among
// the door's lingering closes, what the client still sends (a request or a body the door never
// read, `unread` bytes of it declared) is read and dropped first, until it ends or stops coming,
// within bounds of time and bytes, so that closing does not reset the connection under an answer
// not yet read. Without one it is closed at once, after what has already arrived.
boost::asio::awaitable<void> close_after_answer(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket,
    std::shared_ptr<kelvo_agent::DoorSockets> sockets,
    std::optional<std::uint64_t> unread = std::nullopt);

// A door's acceptor on a strand of its own, closed when the door's stop comes; none when the
// stop came first. The accept loop removes `waiter` once it ends.
struct OpenDoor {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint64_t waiter = 0;
};
std::optional<OpenDoor> open_door(boost::asio::io_context& io, daemon::LoopbackListener listener,
                                  daemon::DoorStop& stop);

}  // namespace kelvo_agent::app_gateway
