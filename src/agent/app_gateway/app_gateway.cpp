// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/app_gateway.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/app_gateway/socket_presence.hpp"
#include "agent/app_gateway/socket_stream_sink.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/control/accept_loop.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using kelvo_agent::BodyStall;
using Permit = kelvo_agent::ConnectionPermits::Permit;

// Ends the current step when it overruns: a read is cancelled, so the refusal can still be
// written; a write closes the socket. Re-arming replaces the previous limit.
class Deadline {
 public:
  Deadline(const tcp::socket::executor_type& executor, std::shared_ptr<tcp::socket> socket)
      : timer_(std::make_shared<asio::steady_timer>(executor)), socket_(std::move(socket)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { timer_->cancel(); }

  // Between a stream's writes nothing is limited: its polls have their own bounds.
  void disarm() { timer_->cancel(); }

  // Set once a limit ran out, for a read started after the cancel had nothing to cancel.
  bool expired() const { return *expired_; }

  void arm(std::chrono::milliseconds limit, bool reading) {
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

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<tcp::socket> socket_;
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

class SocketBody final : public BodySource {
 public:
  SocketBody(std::shared_ptr<tcp::socket> socket, Deadline& deadline, std::string leftover,
             const GatewayLimits& limits, const Permit& permit, SocketPresence& presence)
      : socket_(std::move(socket)),
        deadline_(deadline),
        leftover_(std::move(leftover)),
        limit_(limits.body),
        stall_(limits.body_stall),
        permit_(permit),
        presence_(presence) {}

  asio::awaitable<BodyRead> read(std::optional<std::uint64_t> content_length,
                                 std::uint64_t cap) override {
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

  asio::awaitable<std::optional<Refusal>> read_pieces(std::optional<std::uint64_t> content_length,
                                                      std::uint64_t cap,
                                                      const Piece& piece) override {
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

 private:
  static constexpr std::size_t kPieceBytes = 65'536;

  std::shared_ptr<tcp::socket> socket_;
  Deadline& deadline_;
  std::string leftover_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds stall_;
  const Permit& permit_;
  SocketPresence& presence_;
};

// The segments of a path, empty pieces dropped.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) segments.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return segments;
}

// A refused head answered in the form of the route its request line names: the libraries of the
// compatible routes read only their own error object.
Answer head_refusal(std::string_view received, Refusal refused) {
  const auto path = request_path(received);
  const auto segments = segments_of(path ? std::string_view(*path) : std::string_view());
  if (segments.empty() || segments[0] != "v1" || (segments.size() > 1 && segments[1] == "app")) {
    return answer_of(std::move(refused));
  }
  if (segments.size() > 1 && segments[1] == "messages") {
    return framed_app_error(refused, Flavour::Anthropic);
  }
  return with_openai_error(answer_of(std::move(refused)));
}

asio::awaitable<void> write_all(tcp::socket& socket, Deadline& deadline,
                                std::chrono::milliseconds limit, std::string_view bytes) {
  deadline.arm(limit, false);
  auto [error, count] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  (void)count;
  (void)error;
}

asio::awaitable<void> write_answer(tcp::socket& socket, Deadline& deadline,
                                   const GatewayLimits& limits, const Answer& answer) {
  if (const auto* json = std::get_if<JsonAnswer>(&answer)) {
    const auto bytes = json_response_bytes(json->status, json->body, json->hints);
    co_await write_all(socket, deadline, limits.write, bytes);
  } else if (const auto* raw_answer = std::get_if<RawAnswer>(&answer)) {
    const auto& raw = *raw_answer;
    const auto head =
        raw_response_head(raw.status, raw.bytes.size(), raw.output_digest, raw.shard_state);
    co_await write_all(socket, deadline, limits.write, head);
    co_await write_all(socket, deadline, limits.write, raw.bytes);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> handle_connection(std::shared_ptr<tcp::socket> socket,
                                        std::shared_ptr<const daemon::AppGatewayContext> context,
                                        GatewayLimits limits, Permit permit) {
  // Held for the connection's whole life, streams and long polls included.
  const Permit held = std::move(permit);
  SocketPresence presence(socket);
  Deadline deadline(socket->get_executor(), socket);
  deadline.arm(limits.head, true);
  std::string buffer;
  buffer.reserve(kHeadLimit);
  std::array<char, 2048> chunk{};
  HeadProgress progress = HeadIncomplete{};
  while (std::holds_alternative<HeadIncomplete>(progress)) {
    const auto room = std::min(chunk.size(), kHeadLimit - buffer.size());
    auto [error, count] =
        co_await socket->async_read_some(asio::buffer(chunk.data(), room), kTuple);
    buffer.append(chunk.data(), count);
    progress = parse_head(buffer, error || deadline.expired());
  }
  // The waits of this request end when its client leaves.
  auto own = std::make_shared<daemon::AppGatewayContext>(*context);
  own->drain = context->drain.with_client(presence.presence());
  Answer answer;
  if (auto* refused = std::get_if<Refusal>(&progress)) {
    answer = head_refusal(buffer, std::move(*refused));
  } else {
    held.head_complete();
    auto& complete = std::get<HeadComplete>(progress);
    if (complete.head.content_length.value_or(0) == 0) presence.body_in();
    SocketBody body(socket, deadline, buffer.substr(complete.consumed), limits, held, presence);
    answer = co_await dispatch(complete.head, body, *own);
  }
  if (own->drain.client_gone()) {
    // Nobody is left to read the answer.
  } else if (auto* job = std::get_if<std::shared_ptr<SseJob>>(&answer); job != nullptr && *job) {
    SocketStreamSink<Deadline> sink(*socket, deadline, limits.write);
    auto ended = co_await stream_sse(std::move(**job), sink, own->drain);
    (void)ended;
  } else {
    co_await write_answer(*socket, deadline, limits, answer);
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

asio::awaitable<void> refuse_connection(std::shared_ptr<tcp::socket> socket, GatewayLimits limits) {
  Deadline deadline(socket->get_executor(), socket);
  const Answer answer = answer_of(refusal(503, "app_gateway_busy"));
  co_await write_answer(*socket, deadline, limits, answer);
  boost::system::error_code ignored;
  socket->close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<const daemon::AppGatewayContext> context,
                                  GatewayLimits limits, std::shared_ptr<daemon::DoorStop> stop,
                                  std::uint64_t waiter) {
  auto permits = std::make_shared<ConnectionPermits>(kConnectionPermits);
  control::AcceptStarvation starvation("app-gateway", context->port,
                                       control::event_lines(context->control));
  auto accepting = control::accept_connections(
      *acceptor, starvation, [stop] { return stop->stopping.load(); },
      [&permits, &context, limits](control::AcceptedSocket socket) {
        auto executor = socket->get_executor();
        if (auto permit = permits->take(closer_of(socket))) {
          asio::co_spawn(executor, handle_connection(socket, context, limits, std::move(*permit)),
                         asio::detached);
        } else {
          asio::co_spawn(executor, refuse_connection(socket, limits), asio::detached);
        }
      });
  co_await std::move(accepting);
  stop->notifier.remove_waiter(waiter);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

void serve_app_gateway(asio::io_context& io, daemon::LoopbackListener listener,
                       daemon::AppGatewayContext context, std::shared_ptr<daemon::DoorStop> stop,
                       GatewayLimits limits) {
  const Strand strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand, tcp::v4(), listener.release());
  // Registered before the flag is read, so a stop sent in between is not lost.
  const auto waiter = stop->notifier.add_waiter([acceptor, strand] {
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  if (stop->stopping.load()) {
    stop->notifier.remove_waiter(waiter);
    return;
  }
  auto shared = std::make_shared<const daemon::AppGatewayContext>(std::move(context));
  asio::co_spawn(
      strand, accept_loop(std::move(acceptor), std::move(shared), limits, std::move(stop), waiter),
      asio::detached);
}

}  // namespace kelvo_agent::app_gateway
