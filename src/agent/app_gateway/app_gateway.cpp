// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/app_gateway.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_gateway/gateway_connection.hpp"
#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/app_gateway/gateway_routes.hpp"
#include "agent/app_gateway/socket_presence.hpp"
#include "agent/app_gateway/socket_stream_sink.hpp"
#include "agent/base/background.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/base/door_sockets.hpp"
#include "agent/control/accept_loop.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Permit = kelvo_agent::ConnectionPermits::Permit;
using kelvo_agent::DoorSockets;

// A refused head answered in the form of the route its request line names: the libraries of the
// compatible routes read only their own error object.
Answer head_refusal(std::string_view received, Refusal refused) {
  const auto path = request_path(received);
  const auto segments = path_segments(path ? std::string_view(*path) : std::string_view());
  if (segments.empty() || segments[0] != "v1" || (segments.size() > 1 && segments[1] == "app")) {
    return answer_of(std::move(refused));
  }
  if (segments.size() > 1 && segments[1] == "messages") {
    return framed_app_error(refused, Flavour::Anthropic);
  }
  return with_openai_error(answer_of(std::move(refused)));
}

asio::awaitable<void> handle_connection(std::shared_ptr<tcp::socket> socket,
                                        std::shared_ptr<const daemon::AppGatewayContext> context,
                                        GatewayLimits limits, Permit permit, Eviction eviction,
                                        std::shared_ptr<DoorSockets> sockets) {
  std::optional<std::uint64_t> unread;
  {
    // Held until the answer is written, streams and long polls included.
    const Permit held = std::move(permit);
    SocketPresence presence(socket);
    OperationDeadline deadline(*socket);
    std::string buffer;
    auto progress = co_await read_request_head(socket, deadline, limits.head, buffer, eviction);
    // The waits of this request end when its client leaves.
    auto own = std::make_shared<daemon::AppGatewayContext>(*context);
    own->drain = context->drain.with_client(presence.presence());
    // A stop waits for a request at work until its answer is written: the answer tells whether a
    // run stands behind it.
    std::optional<daemon::InProgress> request_at_work;
    Answer answer;
    auto* complete = std::get_if<HeadComplete>(&progress);
    // A whole head puts the connection to work, unless a newcomer claimed its place first.
    if (eviction.happened() || (complete != nullptr && !eviction.keeps(held))) {
      answer = busy_answer(eviction.busy_code());
    } else if (auto* refused = std::get_if<Refusal>(&progress)) {
      answer = head_refusal(buffer, std::move(*refused));
    } else {
      if (complete->head.version < 11) presence.without_interim_answers();
      if (complete->head.content_length.value_or(0) == 0) presence.body_in();
      own->writers_until = std::chrono::steady_clock::now() + kRequestWritersWait;
      request_at_work.emplace(own->drain.open_requests);
      SocketBody body(socket, deadline, buffer.substr(complete->consumed),
                      declared_body(complete->head), limits, held, presence, eviction,
                      own->drain.watch);
      answer = co_await dispatch(complete->head, body, *own);
      unread = body.unread();
    }
    // Written whatever the client's sending side did: the route may have done its work, and a
    // client that has gone only makes the write fail.
    const auto ahead = presence.answer_begins();
    if (auto* job = std::get_if<std::shared_ptr<SseJob>>(&answer); job != nullptr && *job) {
      // Its run exists and its opening says so: from here the stream counts itself, under the
      // stop's grace for streams.
      request_at_work.reset();
      SocketStreamSink<OperationDeadline> sink(*socket, deadline, limits.write, ahead);
      auto ended = co_await stream_sse(std::move(**job), sink, own->drain);
      (void)ended;
    } else {
      co_await write_answer(*socket, deadline, limits.write, answer, ahead);
    }
  }
  co_await close_after_answer(std::move(socket), std::move(sockets), unread);
}

asio::awaitable<void> refuse_connection(std::shared_ptr<tcp::socket> socket, GatewayLimits limits,
                                        std::shared_ptr<DoorSockets> sockets) {
  {
    OperationDeadline deadline(*socket);
    // Named apart from the await: g++ 12 frees temporaries of one such statement twice.
    const auto busy = busy_answer("app_gateway_busy");
    const AnswerAhead nothing_ahead;
    co_await write_answer(*socket, deadline, limits.write, busy, nothing_ahead);
  }
  co_await close_after_answer(std::move(socket), std::move(sockets));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<const daemon::AppGatewayContext> context,
                                  GatewayLimits limits, std::shared_ptr<daemon::DoorStop> stop,
                                  std::uint64_t waiter) {
  auto sockets =
      door_sockets(context->control ? context->control->door_seats() : nullptr, seat_claim());
  auto permits = std::make_shared<ConnectionPermits>(sockets->sizes().places);
  control::AcceptStarvation starvation("app-gateway", context->port,
                                       control::event_lines(context->control));
  auto accepting = control::accept_connections(
      *acceptor, starvation, *sockets, [stop] { return stop->stopping.load(); },
      [&permits, &context, &sockets, limits](control::AcceptedSocket socket) {
        auto executor = socket->get_executor();
        const Eviction eviction("app_gateway_busy");
        const auto arrival = arrival_on(socket->native_handle(), "\r\n\r\n", kHeadLimit);
        if (auto permit = permits->take(eviction.evictor(socket), arrival)) {
          spawn_background(
              executor, "app-gateway-connection",
              handle_connection(socket, context, limits, std::move(*permit), eviction, sockets));
        } else {
          spawn_background(executor, "app-gateway-refusal",
                           refuse_connection(socket, limits, sockets));
        }
      });
  co_await std::move(accepting);
  stop->notifier.remove_waiter(waiter);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

kelvo_agent::DoorClaim seat_claim() {
  return {.door = "app-gateway", .usual = door_socket_sizes(kConnectionPermits)};
}

void serve_app_gateway(asio::io_context& io, daemon::LoopbackListener listener,
                       daemon::AppGatewayContext context, std::shared_ptr<daemon::DoorStop> stop,
                       GatewayLimits limits) {
  auto door = open_door(io, std::move(listener), *stop);
  if (!door) return;
  auto shared = std::make_shared<const daemon::AppGatewayContext>(std::move(context));
  const auto executor = door->acceptor->get_executor();
  spawn_background(executor, "app-gateway",
                   accept_loop(std::move(door->acceptor), std::move(shared), limits,
                               std::move(stop), door->waiter));
}

}  // namespace kelvo_agent::app_gateway
