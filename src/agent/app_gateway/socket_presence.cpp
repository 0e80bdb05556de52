// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/socket_presence.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

#include "agent/app_gateway/loopback_peer.hpp"
#include "agent/base/background.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kPresenceTuple = asio::as_tuple(asio::use_awaitable);
// Bytes after the request are never read as a request; a client that keeps sending is there.
constexpr std::size_t kPresenceIgnoredBytes = 65'536;
// How often a client that shut its side is looked at for the reset that says it has gone: a
// closed client's reset to bytes sent comes at once, so the first look is soon.
constexpr auto kPresenceFirstCheck = std::chrono::milliseconds(20);
constexpr auto kPresenceResetCheck = std::chrono::milliseconds(250);
// How often an interim answer goes to a client that shut its side, so that one that then closes
// is told by its reset within a few seconds.
constexpr auto kPresenceInterimEvery = std::chrono::seconds(2);
// How often the end of a client that shut its side, and is sent nothing more, is looked up.
constexpr auto kPresencePeerEvery = std::chrono::seconds(1);

bool presence_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// The socket holds an error, a reset above all. Before the answer began a hang-up means the same:
// the door's own side is still open then, so only the peer can have ended the connection.
bool presence_broken(tcp::socket& socket, bool answering) {
  pollfd polled{.fd = socket.native_handle(), .events = 0, .revents = 0};
  if (::poll(&polled, 1, 0) != 1) return false;
  if ((polled.revents & (POLLERR | POLLNVAL)) != 0) return true;
  return !answering && (polled.revents & POLLHUP) != 0;
}

// Sends one interim answer; what the socket did not take is owed to the answer's writer. False
// when the socket refused it: the client has gone.
template <class Shared>
bool send_interim(tcp::socket& socket, Shared& shared) {
  const auto interim = SocketPresence::kInterimAnswer;
  const auto sent =
      ::send(socket.native_handle(), interim.data(), interim.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (!presence_would_block()) return false;
    // A client that reads nothing is sent nothing more.
    shared.interims = false;
    return true;
  }
  if (static_cast<std::size_t>(sent) < interim.size()) {
    shared.ahead.owed = interim.substr(static_cast<std::size_t>(sent));
  }
  return true;
}

// Sends the answer's first bytes, once, to a client that reads no interim answer.
template <class Shared>
bool send_answer_start(tcp::socket& socket, Shared& shared) {
  const auto start = SocketPresence::kAnswerStart;
  const auto sent =
      ::send(socket.native_handle(), start.data(), start.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) shared.ahead.sent = static_cast<std::size_t>(sent);
  return sent >= 0 || presence_would_block();
}

template <class Shared>
asio::awaitable<void> watch_presence(std::shared_ptr<tcp::socket> socket,
                                     std::shared_ptr<kelvo_agent::ClientPresence> presence,
                                     std::shared_ptr<Shared> shared) {
  std::size_t ignored_bytes = 0;
  std::array<char, 512> bytes{};
  for (;;) {
    auto [error] = co_await socket->async_wait(tcp::socket::wait_read, kPresenceTuple);
    if (shared->ended) co_return;
    // A read deadline's cancel is not the client's doing; a close under the connection (its
    // permit taken over) leaves nobody to answer.
    if (error == asio::error::operation_aborted && socket->is_open()) continue;
    if (error) {
      presence->leave();
      co_return;
    }
    const auto got = ::recv(socket->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got > 0) {
      ignored_bytes += static_cast<std::size_t>(got);
      if (ignored_bytes > kPresenceIgnoredBytes) co_return;
      continue;
    }
    if (got < 0 && presence_would_block()) continue;
    if (got < 0) {
      presence->leave();
      co_return;
    }
    break;
  }
  // The client shut its sending side.
  if (!shared->interims && !shared->answering && !send_answer_start(*socket, *shared)) {
    presence->leave();
    co_return;
  }
  asio::steady_timer timer(socket->get_executor());
  auto next_interim = std::chrono::steady_clock::now();
  auto next_peer_look = next_interim + kPresencePeerEvery;
  for (auto pause = kPresenceFirstCheck;; pause = kPresenceResetCheck) {
    if (shared->ended) co_return;
    if (!socket->is_open()) {
      presence->leave();
      co_return;
    }
    // Interim answers go only before the answer begins, and none after one went in part.
    const auto now = std::chrono::steady_clock::now();
    if (shared->interims && !shared->answering && shared->ahead.owed.empty() &&
        now >= next_interim) {
      if (!send_interim(*socket, *shared)) {
        presence->leave();
        co_return;
      }
      next_interim = now + kPresenceInterimEvery;
    }
    if (presence_broken(*socket, shared->answering)) {
      presence->leave();
      co_return;
    }
    // A client that is sent nothing it could answer with a reset (an HTTP/1.0 one, or one that
    // reads nothing) tells nothing when it closes: its end is looked up instead.
    if (!shared->interims && !shared->answering && now >= next_peer_look) {
      next_peer_look = now + kPresencePeerEvery;
      if (loopback_peer_closed(socket->native_handle()).value_or(false)) {
        presence->leave();
        co_return;
      }
    }
    timer.expires_after(pause);
    auto [ignored] = co_await timer.async_wait(kPresenceTuple);
    (void)ignored;
  }
}

}  // namespace

SocketPresence::SocketPresence(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

SocketPresence::~SocketPresence() { shared_->ended = true; }

void SocketPresence::body_in() {
  if (watching_) return;
  watching_ = true;
  spawn_background(socket_->get_executor(), "client-presence-watch",
                   watch_presence(socket_, presence_, shared_));
}

AnswerAhead SocketPresence::answer_begins() {
  shared_->answering = true;
  return std::exchange(shared_->ahead, AnswerAhead{});
}

}  // namespace kelvo_agent::app_gateway
