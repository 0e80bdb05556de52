// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "agent/base/background.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/base/door_sockets.hpp"
#include "agent/control/accept_retry.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::control {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::error_code error_of(const kelvo_support::file_access::FileFailure& failure) {
  return {failure.sys_errno != 0 ? failure.sys_errno : EIO, std::system_category()};
}

// What a connect to a socket's address tells of it: a listener there, nobody (a socket refusing
// the connection, or nothing at the path), or nothing sure, with why (no probe socket could be
// made, the connect was not permitted).
struct Probe {
  enum class Found : std::uint8_t { Answering, Dead, Unknown } found;
  int error = 0;
};

// A Unix connect does not wait for the listener to accept; a full backlog answers EAGAIN at once
// rather than blocking, and an in-progress connect is given a short while.
Probe probe_socket(const sockaddr_un& address) {
  constexpr int kProbeMilliseconds = 200;
  const auto told = [](int error) {
    if (error == 0 || error == EAGAIN) return Probe{Probe::Found::Answering};
    if (error == ECONNREFUSED || error == ENOENT) return Probe{Probe::Found::Dead};
    return Probe{Probe::Found::Unknown, error};
  };
  kelvo_support::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return {Probe::Found::Unknown, errno};
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return told(0);
  }
  if (errno != EINPROGRESS) return told(errno);
  pollfd waiting{.fd = probe.get(), .events = POLLOUT, .revents = 0};
  if (::poll(&waiting, 1, kProbeMilliseconds) <= 0) return told(0);
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  return told(error);
}

bool answering(const sockaddr_un& address) {
  return probe_socket(address).found == Probe::Found::Answering;
}

// The refusal of a bind for what a probe of the path found: a listener, or nothing sure, which
// leaves the socket there as it is. None when nobody answers there.
std::optional<ControlSocketFailure> refusal_of_probe(const sockaddr_un& address,
                                                     const std::filesystem::path& socket_path) {
  const auto probe = probe_socket(address);
  if (probe.found == Probe::Found::Answering) {
    return ControlSocketFailure{ControlSocketError::Answering, {}};
  }
  if (probe.found == Probe::Found::Unknown) {
    return ControlSocketFailure{
        ControlSocketError::System, {probe.error, std::system_category()}, socket_path};
  }
  return std::nullopt;
}

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& native = path.native();
  if (native.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  return address;
}

// A daemon binds under "<socket name>.binding-<pid>"; earlier ones bound under "<name>.binding".
constexpr std::string_view kBindingSuffix = ".binding";
constexpr std::size_t kRunDirectoryEntries = 4096;

// The binding lock, taken at once: a daemon holds it from its bind to its drain, and one that
// starts meanwhile is refused rather than kept waiting.
std::expected<kelvo_support::UniqueFd, ControlSocketFailure> take_binding_lock(
    const std::filesystem::path& socket_path) {
  namespace file_access = kelvo_support::file_access;
  const auto path = control_socket_lock_path(socket_path);
  const auto system = [&path](std::error_code code) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::System, code, path});
  };
  auto opened = file_access::open_lock_file(path, 0600);
  if (!opened) {
    const auto kind = opened.error().kind;
    if (kind == file_access::FileError::NotRegularFile ||
        kind == file_access::FileError::SymbolicLink) {
      return std::unexpected(ControlSocketFailure{ControlSocketError::LockUnusable, {}, path});
    }
    return system(error_of(opened.error()));
  }
  const auto& seen = opened->status;
  if (seen.owner != ::geteuid() || (seen.mode & 077U) != 0 || seen.links != 1) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::LockUnusable, {}, path});
  }
  if (auto locked = kelvo_support::lock_within(opened->fd.get(), std::chrono::milliseconds(0));
      !locked) {
    if (locked.error().busy) {
      return std::unexpected(ControlSocketFailure{ControlSocketError::Held, {}, {}});
    }
    return system({locked.error().error_number, std::system_category()});
  }
  return std::move(opened->fd);
}

// The address of `name` in `parent`: its path where that fits, else through the descriptor
// `directory` holds on `parent` (-1 for none), so a long path is reached by a short address.
std::optional<sockaddr_un> address_in(const std::filesystem::path& parent, int directory,
                                      const std::string& name) {
  if (auto whole = address_of(parent / name)) return whole;
  if (directory < 0) return std::nullopt;
  return address_of("/proc/self/fd/" + std::to_string(directory) + "/" + name);
}

// Under the lock, a socket at a binding name that nobody answers on is a leftover of a daemon
// killed while it bound; one that answers is another program's and stays.
void sweep_binding_leftovers(const std::filesystem::path& parent, int directory,
                             std::string_view socket_name) {
  namespace file_access = kelvo_support::file_access;
  namespace private_file = kelvo_support::private_file;
  const std::string head = std::string(socket_name) + std::string(kBindingSuffix);
  const auto listing = file_access::list_directory(parent, kRunDirectoryEntries);
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (entry.kind != file_access::Kind::Socket && entry.kind != file_access::Kind::Other) continue;
    if (entry.name != head && !entry.name.starts_with(head + "-")) continue;
    const auto leftover = parent / entry.name;
    const auto seen = file_access::status(leftover);
    const auto at = address_in(parent, directory, entry.name);
    if (!seen || seen->kind != file_access::Kind::Socket || !at) continue;
    if (probe_socket(*at).found != Probe::Found::Dead) continue;
    (void)private_file::remove_if_same(leftover, seen->identity);
  }
}

// The socket file at the path, none when nothing is there. Only a socket may be replaced: what
// else stands there (a file, a link, a FIFO, a directory) is someone's and is refused as it is.
std::expected<std::optional<kelvo_support::private_file::FileIdentity>, ControlSocketFailure>
standing_socket(const std::filesystem::path& socket_path) {
  namespace file_access = kelvo_support::file_access;
  const auto standing = file_access::status(socket_path);
  if (!standing && standing.error().kind == file_access::FileError::NotFound) {
    return std::nullopt;
  }
  if (!standing) {
    return std::unexpected(
        ControlSocketFailure{ControlSocketError::System, error_of(standing.error()), {}});
  }
  if (standing->kind == file_access::Kind::Directory) {
    return std::unexpected(ControlSocketFailure{
        ControlSocketError::System, std::make_error_code(std::errc::is_a_directory), {}});
  }
  if (standing->kind != file_access::Kind::Socket) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::NotASocket, {}});
  }
  return standing->identity;
}

struct ReadOutcome {
  bool failed = false;
  std::optional<std::string> line;
};

// Stops at the first line feed or once one byte more than a line may hold has arrived.
awaitable<ReadOutcome> read_request_line(stream_protocol::socket& socket) {
  std::string buffer;
  std::array<char, kRequestLineMaxBytes + 1> chunk{};
  while (buffer.size() <= kRequestLineMaxBytes) {
    const auto room = kRequestLineMaxBytes + 1 - buffer.size();
    auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kTuple);
    if (error == asio::error::eof) co_return ReadOutcome{};
    if (error) co_return ReadOutcome{.failed = true, .line = std::nullopt};
    buffer.append(chunk.data(), count);
    const auto feed = buffer.find('\n');
    if (feed == std::string::npos) continue;
    buffer.resize(feed + 1);
    if (buffer.size() > kRequestLineMaxBytes || !kelvo_support::text::valid_utf8(buffer))
      co_return ReadOutcome{};
    co_return ReadOutcome{.line = std::move(buffer)};
  }
  co_return ReadOutcome{};
}

awaitable<void> write_response(stream_protocol::socket& socket, const boost::json::object& reply,
                               std::chrono::milliseconds limit) {
  const auto text = answer_text(reply) + "\n";
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  co_await (asio::async_write(socket, asio::buffer(text), kTuple) || timer.async_wait(kTuple));
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

// So many connections at once count as a flood.
constexpr std::size_t kFloodConnections = 64;

struct Server {
  ServeInputs inputs;
  uid_t own_uid;
  // The places of served connections; a full house gives the place of the connection silent
  // longest to a newcomer.
  std::shared_ptr<ConnectionPermits> permits;
  // Every connection the socket holds, served, refused or being closed.
  std::shared_ptr<DoorSockets> sockets;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> flooded{false};

  void closed() {
    // The heap a flood grew is handed back once the last connection is gone.
    if (open_connections.fetch_sub(1) == 1 && flooded.exchange(false)) ::malloc_trim(0);
  }
};

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

const std::string& busy_refusal() {
  static const std::string refusal = answer_text(error_response("control_server_busy")) + "\n";
  return refusal;
}

// The busy refusal, as much of it as the socket takes now, after what has arrived of the line:
// closing with the line unread would reset the connection, and the client would read the reset.
void refuse_now(int fd) {
  const std::string& refusal = busy_refusal();
  std::array<char, kRequestLineMaxBytes + 1> chunk{};
  (void)::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

// Connections that find no place are refused from one epoll set of the server's own instead of
// each getting an Asio socket: the reactor keeps the state of every descriptor it ever held at
// once for the life of the process, and a flood's thousands of them pin the heap pages they sit
// on. Everything here runs on the accept loop's strand.
class BusyRefuser {
 public:
  BusyRefuser(const asio::any_io_executor& executor, std::shared_ptr<Server> server)
      : server_(std::move(server)),
        limit_(server_->inputs.options.read_limit),
        ready_(executor),
        timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
        refusal_(busy_refusal()) {
    kelvo_support::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set.valid() || !timer_.valid()) throw std::system_error(last_os_error());
    epoll_event event{.events = EPOLLIN, .data = {.fd = timer_.get()}};
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, timer_.get(), &event) != 0) {
      throw std::system_error(last_os_error());
    }
    ready_.assign(set.release());
  }
  BusyRefuser(const BusyRefuser&) = delete;
  BusyRefuser& operator=(const BusyRefuser&) = delete;
  ~BusyRefuser() {
    for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
      if (slots_[fd].open) ::close(static_cast<int>(fd));
    }
  }

  // Given a refused newcomer whose whole line has come, and its seat: true when it found a place
  // there and then, and its descriptor and seat are now its connection's.
  using Adopt = std::function<bool(int fd, std::optional<DoorSockets::Seat>& seat)>;
  void adopt_with(Adopt adopt) { adopt_ = std::move(adopt); }

  static awaitable<void> run(std::shared_ptr<BusyRefuser> self) {
    for (;;) {
      auto waiting = self->ready_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      auto [error] = co_await std::move(waiting);
      if (error) co_return;
      self->serve();
    }
  }

  // The newcomer's line is read before the refusal is written: closing with it unread would
  // reset the connection, and the client would see the reset instead of the refusal. Past the
  // socket's lingering closes it is refused at once, with what has already arrived read. The
  // accept loop has checked that the peer is this user's.
  void take(kelvo_support::UniqueFd connection, DoorSockets::Seat seat) {
    const int fd = connection.get();
    auto lingering = server_->sockets->linger();
    epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
    if (!lingering || ::epoll_ctl(ready_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
      refuse_now(fd);
      connection.reset();
      server_->closed();
      return;
    }
    if (!holds(fd)) slots_.resize(static_cast<std::size_t>(fd) + 1);
    auto& slot = slot_of(fd);
    slot.serial = ++serial_;
    slot.done = 0;
    slot.open = true;
    slot.writing = false;
    slot.seat.emplace(std::move(seat));
    slot.lingering.emplace(std::move(*lingering));
    connection.release();
    ++held_;
    schedule(fd);
    arm();
  }

  // What is held is still answered; the set closes once it is empty.
  void stop() {
    stopping_ = true;
    if (held_ == 0) close_set();
  }

 private:
  struct Slot {
    std::uint32_t serial = 0;
    std::uint16_t done = 0;  // bytes of the line read, or of the refusal written
    bool open = false;
    bool writing = false;
    std::optional<DoorSockets::Seat> seat;
    std::optional<DoorSockets::Linger> lingering;
  };
  struct Due {
    std::chrono::steady_clock::time_point at;
    int fd;
    std::uint32_t serial;
  };

  bool holds(int fd) const { return static_cast<std::size_t>(fd) < slots_.size(); }
  Slot& slot_of(int fd) { return slots_[static_cast<std::size_t>(fd)]; }

  void serve() {
    std::array<epoll_event, 64> events{};
    const int count =
        ::epoll_wait(ready_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
    for (int index = 0; index < count; ++index) {
      const int fd = events[static_cast<std::size_t>(index)].data.fd;
      if (fd == timer_.get()) {
        std::uint64_t expirations = 0;
        (void)!::read(fd, &expirations, sizeof expirations);
        continue;
      }
      if (!holds(fd) || !slot_of(fd).open) continue;
      if (slot_of(fd).writing) {
        write(fd);
      } else {
        read(fd);
      }
    }
    expire();
    arm();
  }

  void read(int fd) {
    std::array<char, kRequestLineMaxBytes + 1> chunk{};
    auto& slot = slot_of(fd);
    // A client writes its line after its connect, so it may have been refused only for having
    // been taken before its line came: with the line whole it may take a silent holder's place.
    if (adopt_ && !stopping_ && slot.done == 0 &&
        arrival_on(fd, "\n", kRequestLineMaxBytes + 1) == ConnectionPermits::Arrival::Whole &&
        adopt_(fd, slot.seat)) {
      ::epoll_ctl(ready_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
      let_go(fd);
      return;
    }
    while (slot.done <= kRequestLineMaxBytes) {
      const auto got = ::recv(fd, chunk.data(), kRequestLineMaxBytes + 1 - slot.done, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The end of the stream or a failure is answered all the same.
      if (got <= 0) break;
      slot.done += static_cast<std::uint16_t>(got);
      if (std::memchr(chunk.data(), '\n', static_cast<std::size_t>(got)) != nullptr) break;
    }
    start_writing(fd);
  }

  void start_writing(int fd) {
    auto& slot = slot_of(fd);
    slot.serial = ++serial_;
    slot.done = 0;
    slot.writing = true;
    if (!write(fd)) return;
    epoll_event event{.events = EPOLLOUT, .data = {.fd = fd}};
    if (::epoll_ctl(ready_.native_handle(), EPOLL_CTL_MOD, fd, &event) != 0) {
      drop(fd);
      return;
    }
    schedule(fd);
  }

  // True while the socket's buffer holds the rest back.
  bool write(int fd) {
    auto& slot = slot_of(fd);
    while (slot.done < refusal_.size()) {
      const auto sent = ::send(fd, refusal_.data() + slot.done, refusal_.size() - slot.done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (sent < 0) break;
      slot.done += static_cast<std::uint16_t>(sent);
    }
    ::shutdown(fd, SHUT_WR);
    drop(fd);
    return false;
  }

  void drop(int fd) {
    ::close(fd);
    let_go(fd);
    server_->closed();
  }

  // The slot of `fd` is free; the descriptor is closed or served elsewhere.
  void let_go(int fd) {
    auto& slot = slot_of(fd);
    slot.open = false;
    slot.lingering.reset();
    slot.seat.reset();
    if (--held_ == 0) {
      // The flood's bookkeeping goes with it.
      std::vector<Slot>().swap(slots_);
      std::deque<Due>().swap(due_);
      if (stopping_) close_set();
    }
  }

  void schedule(int fd) {
    due_.push_back(Due{std::chrono::steady_clock::now() + limit_, fd, slot_of(fd).serial});
  }

  // Every phase has the same limit, so the queue is in deadline order.
  void expire() {
    const auto now = std::chrono::steady_clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      const auto due = due_.front();
      due_.pop_front();
      if (!holds(due.fd)) continue;
      const auto& slot = slot_of(due.fd);
      if (!slot.open || slot.serial != due.serial) continue;
      if (slot.writing) {
        ::shutdown(due.fd, SHUT_WR);
        drop(due.fd);
      } else {
        start_writing(due.fd);
      }
    }
  }

  void arm() {
    const auto at = due_.empty() ? std::chrono::steady_clock::time_point{} : due_.front().at;
    if (at == armed_) return;
    armed_ = at;
    const auto since = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec setting{};
    setting.it_value.tv_sec = seconds.count();
    setting.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    // An absolute time of zero would disarm it; a deadline is never that early.
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
  }

  void close_set() {
    boost::system::error_code ignored;
    ready_.close(ignored);
  }

  std::shared_ptr<Server> server_;
  Adopt adopt_;
  std::chrono::milliseconds limit_;
  asio::posix::stream_descriptor ready_;  // the epoll set
  kelvo_support::UniqueFd timer_;
  const std::string& refusal_;
  std::vector<Slot> slots_;  // by descriptor
  std::deque<Due> due_;
  std::chrono::steady_clock::time_point armed_{};
  std::size_t held_ = 0;
  std::uint32_t serial_ = 0;
  bool stopping_ = false;
};

boost::json::object media_refusal(ControlState& state) {
  if (!state.snapshot().halt.is_null()) return error_response("halted");
  switch (state.membership()) {
    case Membership::Guest:
      return error_response("guest_membership");
    case Membership::Worker:
      return error_response("worker_membership");
    case Membership::Home:
      break;
  }
  return error_response("theater_media_unavailable");
}

// A connection whose line is not whole within the grace counts as silent: a newcomer may then
// take its place, which closes it, and one whose line is already there may take it sooner. Once
// the line is read it is at work and keeps its place until it is answered.
awaitable<void> handle_connection(std::shared_ptr<stream_protocol::socket> connection,
                                  std::shared_ptr<Server> server, ConnectionPermits::Permit permit,
                                  DoorSockets::Seat seat) {
  const DoorSockets::Seat seated = std::move(seat);
  // Closed before the seat goes back, however the connection ends.
  const struct Closer {
    stream_protocol::socket& socket;
    ~Closer() {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  } closer{*connection};
  const ConnectionPermits::Permit held = std::move(permit);
  auto& socket = *connection;
  const auto& options = server->inputs.options;
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(options.read_limit);
  auto raced = co_await (read_request_line(socket) || deadline.async_wait(kTuple));
  if (raced.index() != 0) co_return;
  auto outcome = std::get<0>(std::move(raced));
  // A line that lagged may have lost its place just before it came whole: it is told so, as a
  // newcomer without a place is.
  if (!held.head_complete()) {
    if (outcome.line) co_await write_response(socket, error_response("control_server_busy"),
                                              options.read_limit);
    co_return;
  }
  if (outcome.failed) co_return;
  // The client is told within the connection's limit of its line, so its verb's writers wait no
  // longer than that for one at work.
  const auto answer_due = std::chrono::steady_clock::now() + options.read_limit;
  auto& state = *server->inputs.state;
  auto routed = outcome.line && is_media_control(*outcome.line)
                    ? Routed(media_refusal(state))
                    : route(server->inputs.policy_path, outcome.line, state, *server->inputs.stop,
                            server->inputs.hub);
  boost::json::object reply;
  if (auto* blocking = std::get_if<BlockingAnswer>(&routed)) {
    if (!blocking->deadline) blocking->deadline = answer_due;
    auto finishing = server->inputs.blocking->finish(std::move(*blocking));
    reply = co_await std::move(finishing);
  } else if (auto* awaited = std::get_if<AwaitedAnswer>(&routed)) {
    auto awaiting = server->inputs.blocking->finish(std::move(*awaited));
    reply = co_await std::move(awaiting);
  } else {
    reply = std::move(std::get<boost::json::object>(routed));
  }
  co_await write_response(socket, reply, options.read_limit);
}

// Ends a connection whose place a newcomer took. A newcomer whose line is whole may take the
// place of one still within its grace, whose line may be on its way: what has come of it is read
// and the busy refusal written, as far as the socket takes them now, so that the client reads the
// refusal instead of a reset. Nothing is waited for, so a silent crowd's seats come back at once.
std::function<void()> refuser_of(const std::shared_ptr<stream_protocol::socket>& socket) {
  return [weak = std::weak_ptr<stream_protocol::socket>(socket)] {
    auto held = weak.lock();
    if (!held) return;
    asio::post(held->get_executor(), [held] {
      if (!held->is_open()) return;
      refuse_now(held->native_handle());
      boost::system::error_code ignored;
      held->close(ignored);
    });
  };
}

// Runs on a strand of its own, shared with the refusals: the stop's close is posted there, so it
// never meets the loop's own use of the acceptor on another thread.
awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<Server> server, int fd,
                            std::shared_ptr<BusyRefuser> refuser) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<stream_protocol::acceptor>(executor, stream_protocol(), fd);
  boost::system::error_code ignored;
  acceptor->native_non_blocking(true, ignored);
  auto& stop = *server->inputs.stop;
  const auto waiter = stop.notifier.add_waiter([acceptor, refuser, executor] {
    asio::post(executor, [acceptor, refuser] {
      boost::system::error_code closing;
      acceptor->close(closing);
      refuser->stop();
    });
  });
  refuser->adopt_with([&io, server](int refused, std::optional<DoorSockets::Seat>& seat) {
    if (!seat) return false;
    auto socket =
        std::make_shared<stream_protocol::socket>(asio::any_io_executor(asio::make_strand(io)));
    auto permit = server->permits->take(refuser_of(socket), ConnectionPermits::Arrival::Whole);
    if (!permit) return false;
    boost::system::error_code assigned;
    socket->assign(stream_protocol(), refused, assigned);
    if (assigned) return false;
    auto strand = socket->get_executor();
    spawn_background(
        strand, "control-connection",
        handle_connection(std::move(socket), server, std::move(*permit), std::move(*seat)),
        [server](const std::optional<std::string>&) { server->closed(); });
    seat.reset();
    return true;
  });
  spawn_background(executor, "control-socket-refuser", BusyRefuser::run(refuser));
  const auto& options = server->inputs.options;
  AcceptStarvation starvation("control-socket", 0, options.emit);
  // Accepts are taken a batch at a time so the refusals on this strand keep moving in a flood.
  constexpr int kAcceptBatch = 64;
  bool failed = false;
  while (!failed && !stop.stopping.load() && acceptor->is_open()) {
    auto waiting = acceptor->async_wait(stream_protocol::acceptor::wait_read, kTuple);
    auto [error] = co_await std::move(waiting);
    if (error == asio::error::operation_aborted || !acceptor->is_open()) break;
    bool full = false;
    for (int taken = 0; !error && taken < kAcceptBatch; ++taken) {
      // Taken before the accept: with none left the backlog holds the rest.
      auto seat = server->sockets->seat();
      if (!seat) {
        full = true;
        break;
      }
      kelvo_support::UniqueFd connection(
          ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        error = boost::system::error_code(errno, boost::system::system_category());
        break;
      }
      starvation.accepted();
      const auto open = server->open_connections.fetch_add(1);
      if (open >= kFloodConnections) server->flooded.store(true);
      // Another user's connection closes unanswered, and takes nobody's place.
      if (const auto uid = peer_uid(connection.get()); !uid || *uid != server->own_uid) {
        connection.reset();
        server->closed();
        continue;
      }
      // A strand per connection: the races of its reads and writes with their deadlines, and a
      // newcomer's close, must not complete on two threads at once. The descriptor is handed to
      // the socket only once it has a place, so refusals never reach the reactor.
      auto socket =
          std::make_shared<stream_protocol::socket>(asio::any_io_executor(asio::make_strand(io)));
      // A newcomer whose line is there is at work from the start; one still to send it keeps
      // its place through the line's grace, against all but a newcomer whose line is there.
      auto permit = server->permits->take(
          refuser_of(socket), arrival_on(connection.get(), "\n", kRequestLineMaxBytes + 1));
      if (!permit) {
        refuser->take(std::move(connection), std::move(*seat));
        continue;
      }
      boost::system::error_code assigned;
      socket->assign(stream_protocol(), connection.get(), assigned);
      if (assigned) {
        server->closed();
        continue;
      }
      connection.release();
      auto connection_strand = socket->get_executor();
      spawn_background(
          connection_strand, "control-connection",
          handle_connection(std::move(socket), server, std::move(*permit), std::move(*seat)),
          [server](const std::optional<std::string>&) { server->closed(); });
    }
    if (full) {
      co_await server->sockets->room(options.accept_retry);
    } else if (error && transient_accept_error(error)) {
      starvation.failed(error);
      asio::steady_timer pause(executor);
      pause.expires_after(options.accept_retry);
      co_await pause.async_wait(kTuple);
    } else if (error) {
      if (options.emit) {
        options.emit("control-server-stopped", boost::json::object{{"cause", error.message()}});
      }
      failed = true;
    }
  }
  stop.notifier.remove_waiter(waiter);
  acceptor->close(ignored);
  refuser->stop();
}

}  // namespace

std::string ControlSocketFailure::message() const {
  switch (kind) {
    case ControlSocketError::NoParent:
      return "the control socket path needs a parent directory";
    case ControlSocketError::NoRunDirectory:
      return "the control socket path has no parent directory";
    case ControlSocketError::ParentNotDirectory:
      return "the control socket parent must be a directory";
    case ControlSocketError::ParentNotPrivate:
      return "the control socket parent must be a private 0700 directory";
    case ControlSocketError::Answering:
      return "another daemon already answers on this control socket";
    case ControlSocketError::Held:
      return "another daemon holds this control socket";
    case ControlSocketError::LockUnusable:
      return "the control socket's lock must be a private regular file of this user, with one "
             "name";
    case ControlSocketError::NotASocket:
      return "something other than a socket is at the control socket's path, and is left there: "
             "move it away, or set KELVO_AGENT_CONTROL_SOCKET_PATH to another path";
    case ControlSocketError::NoPrivateBinding:
      return "the control socket path is too long to bind its socket under a private name "
             "first: choose a path of at most 91 bytes, or a socket name of at most 69";
    case ControlSocketError::System:
      break;
  }
  return os_error.message();
}

BoundControlSocket::BoundControlSocket(BoundControlSocket&& other) noexcept
    : file(std::exchange(other.file, std::nullopt)),
      lock(std::move(other.lock)),
      fd_(std::exchange(other.fd_, -1)) {}

BoundControlSocket& BoundControlSocket::operator=(BoundControlSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file = std::exchange(other.file, std::nullopt);
    lock = std::move(other.lock);
  }
  return *this;
}

BoundControlSocket::~BoundControlSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int BoundControlSocket::release() { return std::exchange(fd_, -1); }

std::expected<std::filesystem::path, ControlSocketFailure> run_directory(
    const std::filesystem::path& socket_path) {
  auto parent = socket_path.parent_path();
  if (parent.empty())
    return std::unexpected(ControlSocketFailure{ControlSocketError::NoRunDirectory, {}});
  return parent;
}

std::filesystem::path control_socket_lock_path(const std::filesystem::path& socket_path) {
  auto lock = socket_path;
  lock += ".lock";
  return lock;
}

std::expected<BoundControlSocket, ControlSocketFailure> bind_control_socket(
    const std::filesystem::path& socket_path) {
  const auto system = [](std::error_code code, std::filesystem::path at = {}) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::System, code, std::move(at)});
  };
  const auto parent = socket_path.parent_path();
  if (parent.empty())
    return std::unexpected(ControlSocketFailure{ControlSocketError::NoParent, {}});
  namespace file_access = kelvo_support::file_access;
  namespace private_file = kelvo_support::private_file;
  const auto info = file_access::status(parent, file_access::Links::Follow);
  if (!info) return system(error_of(info.error()), parent);
  if (info->kind != file_access::Kind::Directory) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::ParentNotDirectory, {}});
  }
  if ((info->mode & 077U) != 0) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::ParentNotPrivate, {}});
  }
  const auto address = address_of(socket_path);
  if (!address) return system(std::make_error_code(std::errc::filename_too_long));
  // A daemon already serving is told as answering, whether or not it keeps the lock.
  if (auto refused = refusal_of_probe(*address, socket_path)) {
    return std::unexpected(std::move(*refused));
  }
  // Whatever else stands at the path, and a path with no room for a binding name, are refused
  // before the lock is made beside it.
  if (auto standing = standing_socket(socket_path); !standing) {
    return std::unexpected(standing.error());
  }
  const std::string name = socket_path.filename().string();
  // Bound, listening and private under a name of its own, then given its name: a client that
  // finds the socket can connect to it at once. A path too long to add that name to is bound
  // through a descriptor on its directory, whose address is short.
  auto binding = socket_path;
  binding += std::string(kBindingSuffix) + "-" + std::to_string(::getpid());
  kelvo_support::UniqueFd directory;
  if (!address_of(binding)) {
    auto opened = file_access::open_directory(parent, file_access::Links::Follow);
    if (!opened) return system(error_of(opened.error()), parent);
    directory = std::move(*opened);
  }
  const auto bound_at = address_in(parent, directory.get(), binding.filename().string());
  if (!bound_at) {
    return std::unexpected(ControlSocketFailure{ControlSocketError::NoPrivateBinding, {}});
  }
  auto lock = take_binding_lock(socket_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // From here no daemon binds this path but this one: a listener found now is another program's,
  // and a socket nobody answers on was left by a daemon that ended. Its identity is read first,
  // so the socket removed below is the one found dead, never one that came after the probe.
  const auto standing = standing_socket(socket_path);
  if (!standing) return std::unexpected(standing.error());
  if (auto refused = refusal_of_probe(*address, socket_path)) {
    return std::unexpected(std::move(*refused));
  }
  sweep_binding_leftovers(parent, directory.get(), name);
  BoundControlSocket bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = bound.release();
  bound = BoundControlSocket(fd);
  if (fd < 0) return system(last_os_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*bound_at), sizeof *bound_at) != 0) {
    // Without /proc the descriptor's address leads nowhere.
    if (directory.valid() && (errno == ENOENT || errno == ENOTDIR)) {
      return std::unexpected(ControlSocketFailure{ControlSocketError::NoPrivateBinding, {}});
    }
    return system(last_os_error(), binding);
  }
  const auto made = private_file::identity_at(binding);
  // Only the file this bind made goes with a failure, never what another put at its name.
  const auto failed = [&](std::error_code error) {
    if (made) (void)private_file::remove_if_same(binding, *made);
    return system(error);
  };
  if (!made) return failed(last_os_error());
  if (::listen(fd, SOMAXCONN) != 0) return failed(last_os_error());
  if (const auto private_mode = file_access::set_mode(binding, 0600); !private_mode) {
    return failed(error_of(private_mode.error()));
  }
  // Only the dead socket looked at goes: whatever came there since stays, and the move then fails
  // on it.
  if (*standing) (void)private_file::remove_if_same(socket_path, **standing);
  if (const auto moved = file_access::move(binding, socket_path, {.replace = false}); !moved) {
    return failed(error_of(moved.error()));
  }
  bound.file = made;
  bound.lock = std::move(*lock);
  return bound;
}

bool OwnedSocketFile::remove() {
  const bool removed = made_ && kelvo_support::private_file::remove_if_same(path_, *made_);
  made_.reset();
  // Only once the socket file is gone: a daemon that takes the lock then finds the path free.
  lock_.reset();
  return removed;
}

bool control_socket_answering(const std::filesystem::path& socket_path) {
  const auto address = address_of(socket_path);
  return address && answering(*address);
}

std::expected<void, std::string> claim_unconfigured_socket(const std::filesystem::path& socket_path,
                                                           bool make_parent) {
  const auto parent = socket_path.parent_path();
  const std::string shown = parent.string();
  if (parent.empty()) return std::unexpected("the control socket path needs a parent directory");
  namespace file_access = kelvo_support::file_access;
  const auto errno_of = [](const file_access::FileFailure& failure) {
    return failure.sys_errno != 0 ? failure.sys_errno : EIO;
  };
  if (make_parent) {
    // Something other than a directory already there is judged below like any other.
    const auto made =
        file_access::make_directory(parent, {.mode = 0700, .parents = false, .set_mode = false});
    if (!made && made.error().kind != file_access::FileError::DirectoryNotReal) {
      return std::unexpected("cannot make the control socket directory " + shown + ": " +
                             kelvo_support::os_error_text(errno_of(made.error())));
    }
  }
  // Under a shared /tmp the directory could have been made by someone else, or be a link.
  const auto info = file_access::status(parent);
  if (!info) {
    return std::unexpected("cannot read the control socket directory " + shown + ": " +
                           kelvo_support::os_error_text(errno_of(info.error())));
  }
  if (info->kind != file_access::Kind::Directory || info->owner != ::getuid() ||
      (info->mode & 077U) != 0) {
    return std::unexpected("the control socket directory " + shown +
                           " must be a private 0700 directory of this user");
  }
  const auto address = address_of(socket_path);
  if (address && answering(*address)) {
    return std::unexpected("another daemon already answers on the control socket " +
                           socket_path.string() +
                           ": set KELVO_AGENT_CONTROL_SOCKET_PATH to give this one its own");
  }
  return {};
}

AcceptStarvation::Emit event_lines(std::weak_ptr<ControlState> state) {
  return [state = std::move(state)](std::string_view event, const boost::json::object& fields) {
    // The state goes only as the daemon ends; its sink goes with it.
    if (const auto held = state.lock()) held->emit(event, fields);
  };
}

void serve_control(asio::io_context& io, BoundControlSocket listener, ServeInputs inputs) {
  auto server = std::make_shared<Server>();
  server->own_uid =
      inputs.options.own_uid == static_cast<uid_t>(-1) ? ::getuid() : inputs.options.own_uid;
  if (!inputs.options.emit) inputs.options.emit = event_lines(inputs.state);
  if (!inputs.blocking) throw std::invalid_argument("the control server needs a blocking pool");
  control_verb_table();
  // The owner's seats are a part of the daemon's descriptors of their own, which the doors other
  // users reach never draw on; outside the daemon the options size the socket.
  auto claim = control_seat_claim();
  claim.usual = {.places = inputs.options.max_connections,
                 .closing = inputs.options.closing_connections,
                 .lingering = inputs.options.closing_connections / 2};
  server->sockets = door_sockets(inputs.state ? inputs.state->door_seats() : nullptr, claim);
  server->permits = std::make_shared<ConnectionPermits>(server->sockets->sizes().places,
                                                        inputs.options.line_grace);
  server->inputs = std::move(inputs);
  const asio::any_io_executor strand = asio::make_strand(io);
  auto refuser = std::make_shared<BusyRefuser>(strand, server);
  spawn_background(strand, "control-socket-server",
                   accept_loop(io, server, listener.release(), std::move(refuser)));
}

}  // namespace kelvo_agent::control
