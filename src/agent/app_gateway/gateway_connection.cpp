// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <utility>
#include <variant>

#include "agent/app_gateway/socket_presence.hpp"

namespace kelvo_agent::app_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A body handed on in parts is read this much at a time.
constexpr std::size_t kPieceBytes = 65'536;
}  // namespace

ConnectionDeadline::ConnectionDeadline(const tcp::socket::executor_type& executor,
                                       std::shared_ptr<tcp::socket> socket)
    : timer_(std::make_shared<asio::steady_timer>(executor)), socket_(std::move(socket)) {}

ConnectionDeadline::~ConnectionDeadline() { timer_->cancel(); }

void ConnectionDeadline::disarm() { timer_->cancel(); }

void ConnectionDeadline::arm(std::chrono::milliseconds limit, bool reading) {
  *expired_ = false;
  timer_->expires_after(limit);
  timer_->async_wait(
      [socket = socket_, reading, expired = expired_](const boost::system::error_code& error) {
        if (error) return;
        *expired = true;
        boost::system::error_code ignored;
        if (reading) {
          socket->cancel(ignored);
        } else {
          socket->close(ignored);
        }
      });
}

SocketBody::SocketBody(std::shared_ptr<tcp::socket> socket, ConnectionDeadline& deadline,
                       std::string leftover, const GatewayLimits& limits,
                       const ConnectionPermits::Permit& permit, SocketPresence& presence)
    : socket_(std::move(socket)),
      deadline_(deadline),
      leftover_(std::move(leftover)),
      limit_(limits.body),
      stall_(limits.body_stall),
      permit_(permit),
      presence_(presence) {}

asio::awaitable<BodyRead> SocketBody::read(std::optional<std::uint64_t> content_length,
                                           std::uint64_t cap) {
  if (auto refused = body_refusal(content_length, cap)) co_return std::move(*refused);
  const auto length = static_cast<std::size_t>(*content_length);
  std::string body = std::move(leftover_);
  if (body.size() > length) body.resize(length);
  const std::size_t have = body.size();
  body.resize(length);
  if (have < length) {
    const BodyStall stall(socket_->get_executor(), permit_, stall_);
    deadline_.arm(limit_, true);
    auto [error, count] = co_await asio::async_read(
        *socket_, asio::buffer(body.data() + have, length - have), kTuple);
    if (error || count != length - have) co_return body_truncated();
  }
  presence_.body_in();
  co_return body;
}

asio::awaitable<std::optional<Refusal>> SocketBody::read_pieces(
    std::optional<std::uint64_t> content_length, std::uint64_t cap, const Piece& piece) {
  if (auto refused = body_refusal(content_length, cap)) co_return std::move(*refused);
  std::uint64_t left = *content_length;
  const auto bytes_of = [](const std::string& text, std::size_t count) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), count);
  };
  const std::string leftover = std::exchange(leftover_, std::string());
  const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(left, leftover.size()));
  if (early != 0) piece(bytes_of(leftover, early));
  left -= early;
  if (left != 0) {
    const BodyStall stall(socket_->get_executor(), permit_, stall_);
    deadline_.arm(limit_, true);
    std::string buffer(kPieceBytes, '\0');
    while (left != 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto [error, count] =
          co_await socket_->async_read_some(asio::buffer(buffer.data(), want), kTuple);
      if (error || count == 0) co_return body_truncated();
      piece(bytes_of(buffer, count));
      left -= count;
    }
  }
  presence_.body_in();
  co_return std::nullopt;
}

asio::awaitable<HeadProgress> read_request_head(const std::shared_ptr<tcp::socket>& socket,
                                                ConnectionDeadline& deadline,
                                                std::chrono::milliseconds limit,
                                                std::string& received) {
  deadline.arm(limit, true);
  received.reserve(kHeadLimit);
  std::array<char, 2048> chunk{};
  HeadProgress progress = HeadIncomplete{};
  while (std::holds_alternative<HeadIncomplete>(progress)) {
    const auto room = std::min(chunk.size(), kHeadLimit - received.size());
    auto [error, count] =
        co_await socket->async_read_some(asio::buffer(chunk.data(), room), kTuple);
    received.append(chunk.data(), count);
    progress = parse_head(received, error || deadline.expired());
  }
  co_return progress;
}

namespace {

asio::awaitable<void> write_all(tcp::socket& socket, ConnectionDeadline& deadline,
                                std::chrono::milliseconds limit, std::string_view bytes) {
  deadline.arm(limit, false);
  auto [error, count] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  (void)count;
  (void)error;
}

}  // namespace

asio::awaitable<void> write_answer(tcp::socket& socket, ConnectionDeadline& deadline,
                                   std::chrono::milliseconds limit, const Answer& answer) {
  if (const auto* json = std::get_if<JsonAnswer>(&answer)) {
    const auto bytes = json_response_bytes(json->status, json->body, json->hints);
    co_await write_all(socket, deadline, limit, bytes);
  } else if (const auto* raw_answer = std::get_if<RawAnswer>(&answer)) {
    const auto& raw = *raw_answer;
    const auto head =
        raw_response_head(raw.status, raw.bytes.size(), raw.output_digest, raw.shard_state);
    co_await write_all(socket, deadline, limit, head);
    co_await write_all(socket, deadline, limit, raw.bytes);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<OpenDoor> open_door(asio::io_context& io, daemon::LoopbackListener listener,
                                  daemon::DoorStop& stop) {
  const auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand, tcp::v4(), listener.release());
  // Registered before the flag is read, so a stop sent in between is not lost.
  const auto waiter = stop.notifier.add_waiter([acceptor, strand] {
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  if (stop.stopping.load()) {
    stop.notifier.remove_waiter(waiter);
    return std::nullopt;
  }
  return OpenDoor{std::move(acceptor), waiter};
}

}  // namespace kelvo_agent::app_gateway
