// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_connection.hpp"

#include <sys/socket.h>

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
#include <tuple>
#include <utility>
#include <variant>

#include "agent/app_gateway/socket_presence.hpp"
#include "agent/base/client_presence.hpp"
#include "agent/base/http_head.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/refusal_status.hpp"

namespace kelvo_agent::app_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A body handed on in parts is read this much at a time.
constexpr std::size_t kPieceBytes = 65'536;

asio::awaitable<void> read_into(tcp::socket& socket, asio::mutable_buffer into,
                                boost::system::error_code& error, std::size_t& count) {
  std::tie(error, count) = co_await socket.async_read_some(into, kTuple);
}

// The route never sees such a body, so nothing was started with it.
Refusal drained(const kelvo_agent::DrainCauseWatch& drain) {
  const auto cause = drain.current().value_or(kelvo_agent::DrainCause::Stopping);
  return refusal_http(refusal_view(consume::nothing_started_draining(cause)));
}
}  // namespace

SocketBody::SocketBody(std::shared_ptr<tcp::socket> socket, OperationDeadline& deadline,
                       std::string leftover, DeclaredBody declared, const GatewayLimits& limits,
                       const ConnectionPermits::Permit& permit, SocketPresence& presence,
                       const Eviction& eviction,
                       std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain)
    : socket_(std::move(socket)),
      deadline_(deadline),
      leftover_(std::move(leftover)),
      declared_(declared.length),
      // A client that sent some of its body already waits for nothing.
      continue_owed_(declared.awaits_continue && declared.length.value_or(0) != 0 &&
                     leftover_.empty()),
      early_(declared_ ? std::min<std::uint64_t>(*declared_, leftover_.size()) : 0),
      limit_(limits.body),
      write_limit_(limits.write),
      stall_(limits.body_stall),
      rate_(limits.body_rate),
      permit_(permit),
      presence_(presence),
      eviction_(eviction),
      drain_(std::move(drain)) {}

std::optional<std::uint64_t> SocketBody::unread() const {
  if (!declared_) return std::nullopt;
  return *declared_ - std::min(*declared_, early_ + taken_);
}

Refusal SocketBody::cut_short() const {
  return eviction_.happened() ? busy_refusal(eviction_.busy_code()) : body_truncated();
}

asio::awaitable<std::variant<std::size_t, Refusal>> SocketBody::next_bytes(char* into,
                                                                           std::size_t room) {
  boost::system::error_code error;
  std::size_t count = 0;
  auto race = kelvo_agent::unless_cut(read_into(*socket_, asio::buffer(into, room), error, count),
                                      nullptr, drain_);
  if (co_await std::move(race)) co_return drained(*drain_);
  if (error || count == 0) co_return cut_short();
  co_return count;
}

asio::awaitable<bool> SocketBody::let_body_come() {
  if (!std::exchange(continue_owed_, false)) co_return true;
  deadline_.arm(write_limit_, false);
  const auto interim = http::kContinueAnswer;
  auto [error, count] = co_await asio::async_write(*socket_, asio::buffer(interim), kTuple);
  const bool overdue = deadline_.disarm();
  (void)count;
  co_return !error && !overdue;
}

asio::awaitable<BodyRead> SocketBody::read(std::optional<std::uint64_t> content_length,
                                           std::uint64_t cap) {
  if (auto refused = body_refusal(content_length, cap)) co_return std::move(*refused);
  const auto length = static_cast<std::size_t>(*content_length);
  std::string body = std::move(leftover_);
  if (body.size() > length) body.resize(length);
  std::size_t have = body.size();
  body.resize(length);
  if (have < length) {
    // Once the drain has begun no more of a body is asked for, nor waited on.
    if (drain_ && drain_->current()) co_return drained(*drain_);
    // Named apart from the await: g++ 12 frees temporaries of one such statement twice.
    auto letting = let_body_come();
    if (!co_await std::move(letting)) co_return cut_short();
    BodyStall stall(socket_->get_executor(), permit_, stall_, length - have, rate_);
    deadline_.arm(limit_, true);
    while (have < length) {
      // A limit that ran out, or an eviction, between two reads had nothing to cancel.
      if (deadline_.expired()) co_return body_truncated();
      if (eviction_.happened()) co_return cut_short();
      auto reading = next_bytes(body.data() + have, length - have);
      auto got = co_await std::move(reading);
      if (auto* refused = std::get_if<Refusal>(&got)) co_return std::move(*refused);
      const auto count = std::get<std::size_t>(got);
      have += count;
      taken_ += count;
      stall.progress(count);
    }
    deadline_.disarm();
    // A newcomer may have claimed a body that lagged just before its last bytes came.
    if (!eviction_.keeps(permit_)) co_return cut_short();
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
    if (drain_ && drain_->current()) co_return drained(*drain_);
    auto letting = let_body_come();
    if (!co_await std::move(letting)) co_return cut_short();
    BodyStall stall(socket_->get_executor(), permit_, stall_, left, rate_);
    deadline_.arm(limit_, true);
    std::string buffer(kPieceBytes, '\0');
    while (left != 0) {
      if (deadline_.expired()) co_return body_truncated();
      if (eviction_.happened()) co_return cut_short();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto reading = next_bytes(buffer.data(), want);
      auto got = co_await std::move(reading);
      if (auto* refused = std::get_if<Refusal>(&got)) co_return std::move(*refused);
      const auto count = std::get<std::size_t>(got);
      taken_ += count;
      stall.progress(count);
      piece(bytes_of(buffer, count));
      left -= count;
    }
    deadline_.disarm();
    if (!eviction_.keeps(permit_)) co_return cut_short();
  }
  presence_.body_in();
  co_return std::nullopt;
}

asio::awaitable<HeadProgress> read_request_head(const std::shared_ptr<tcp::socket>& socket,
                                                OperationDeadline& deadline,
                                                std::chrono::milliseconds limit,
                                                std::string& received, const Eviction& eviction) {
  deadline.arm(limit, true);
  received.reserve(kHeadLimit);
  std::array<char, 2048> chunk{};
  HeadProgress progress = HeadIncomplete{};
  while (std::holds_alternative<HeadIncomplete>(progress)) {
    // A limit, or an eviction, that came between two reads had nothing to cancel.
    if (deadline.expired() || eviction.happened()) {
      progress = parse_head(received, true);
      break;
    }
    const auto room = std::min(chunk.size(), kHeadLimit - received.size());
    auto [error, count] =
        co_await socket->async_read_some(asio::buffer(chunk.data(), room), kTuple);
    received.append(chunk.data(), count);
    progress = parse_head(received, error || deadline.expired() || eviction.happened());
  }
  deadline.disarm();
  co_return progress;
}

namespace {

asio::awaitable<void> write_all(tcp::socket& socket, OperationDeadline& deadline,
                                std::chrono::milliseconds limit, std::string_view bytes) {
  deadline.arm(limit, false);
  auto [error, count] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  deadline.disarm();
  (void)count;
  (void)error;
}

// Time and bytes a lingering close still reads of what its client sends: a request it never
// sent a length for within these; a declared body to its end, with time for it at least at
// `kLingerBodyRate` bytes a second, and a little more after it.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr auto kLingerQuiet = std::chrono::milliseconds(500);
constexpr std::uint64_t kLingerBytes = 1 << 20;
constexpr std::uint64_t kLingerBodyRate = 4 << 20;
constexpr std::uint64_t kLingerAfterBody = 65'536;
// What a close at once reads first of what has already arrived, so it seldom resets.
constexpr std::size_t kCloseAtOnceBytes = 65'536;

}  // namespace

asio::awaitable<void> write_answer(tcp::socket& socket, OperationDeadline& deadline,
                                   std::chrono::milliseconds limit, const Answer& answer,
                                   const AnswerAhead& ahead) {
  const auto after_ahead = [&ahead](std::string head) {
    head.erase(0, std::min(ahead.sent, head.size()));
    head.insert(0, ahead.owed);
    return head;
  };
  if (const auto* json = std::get_if<JsonAnswer>(&answer)) {
    const auto bytes = after_ahead(json_response_bytes(json->status, json->body, json->hints));
    co_await write_all(socket, deadline, limit, bytes);
  } else if (const auto* raw_answer = std::get_if<RawAnswer>(&answer)) {
    const auto& raw = *raw_answer;
    const auto head = after_ahead(
        raw_response_head(raw.status, raw.bytes.size(), raw.output_digest, raw.shard_state));
    co_await write_all(socket, deadline, limit, head);
    co_await write_all(socket, deadline, limit, raw.bytes);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

Refusal busy_refusal(std::string_view code) {
  auto answer = with_openai_error(answer_of(refusal(503, code)));
  auto& json = std::get<JsonAnswer>(answer);
  return Refusal{503, std::move(json.body.as_object()),
                 AnswerHints{.retry_after = kBusyRetryAfterSeconds}};
}

Answer busy_answer(std::string_view code) { return answer_of(busy_refusal(code)); }

std::function<void()> Eviction::evictor(const std::shared_ptr<tcp::socket>& socket) const {
  return [weak = std::weak_ptr<tcp::socket>(socket), taken = taken_] {
    auto held = weak.lock();
    if (!held) return;
    asio::post(held->get_executor(), [held, taken] {
      // A connection that saw the take-over first is answering busy already.
      if (std::exchange(*taken, true)) return;
      boost::system::error_code ignored;
      held->cancel(ignored);
    });
  };
}

bool Eviction::keeps(const ConnectionPermits::Permit& permit) const {
  if (*taken_) return false;
  if (permit.head_complete()) return true;
  *taken_ = true;
  return false;
}

namespace {

void close_at_once(tcp::socket& socket) {
  std::array<char, 16'384> dropped{};
  std::size_t read = 0;
  while (read < kCloseAtOnceBytes && socket.is_open()) {
    const auto got = ::recv(socket.native_handle(), dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (got <= 0) break;
    read += static_cast<std::size_t>(got);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> close_after_answer(std::shared_ptr<tcp::socket> socket,
                                         std::shared_ptr<kelvo_agent::DoorSockets> sockets,
                                         std::optional<std::uint64_t> unread) {
  const auto lingering = sockets->linger();
  if (!lingering) {
    close_at_once(*socket);
    co_return;
  }
  const auto body = std::min(unread.value_or(0), kLingerBodyMost);
  const auto bound = unread ? body + kLingerAfterBody : kLingerBytes;
  const auto until = std::chrono::steady_clock::now() + kLingerLimit +
                     std::chrono::milliseconds(body * 1000 / kLingerBodyRate);
  OperationDeadline deadline(*socket);
  std::array<char, 16'384> dropped{};
  std::uint64_t read = 0;
  while (read < bound && socket->is_open()) {
    // A client that sends nothing more has nothing left to reset the connection with.
    deadline.arm(std::min(until, std::chrono::steady_clock::now() + kLingerQuiet), true);
    auto [error, count] =
        co_await socket->async_read_some(asio::buffer(dropped.data(), dropped.size()), kTuple);
    if (error || count == 0 || deadline.disarm()) break;
    read += count;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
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
