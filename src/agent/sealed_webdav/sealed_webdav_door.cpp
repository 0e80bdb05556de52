// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "agent/base/background.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/base/door_sockets.hpp"
#include "agent/control/accept_loop.hpp"
#include "agent/control/control.hpp"
#include "agent/seal/sealed_access.hpp"
#include "agent/sealed_webdav/sealed_webdav_connection.hpp"
#include "support/blocking_pool.hpp"
#include "support/private_file.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::sealed_webdav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using kelvo_agent::DoorSockets;
using namespace asio::experimental::awaitable_operators;
constexpr auto kDoorTupled = asio::as_tuple(asio::use_awaitable);

// The lifecycle's only link to a running accept task: the stop it sends, and whether the task
// has ended.
struct AcceptWatch {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

// One of the accept task's connection slots (four, unless the descriptor plan gives fewer), given
// back however the connection ends.
class DoorPermit {
 public:
  explicit DoorPermit(std::shared_ptr<std::atomic<std::size_t>> in_use)
      : in_use_(std::move(in_use)) {}
  DoorPermit(DoorPermit&& other) noexcept : in_use_(std::move(other.in_use_)) {}
  DoorPermit& operator=(DoorPermit&&) = delete;
  DoorPermit(const DoorPermit&) = delete;
  DoorPermit& operator=(const DoorPermit&) = delete;
  ~DoorPermit() {
    if (in_use_) in_use_->fetch_sub(1);
  }
  static std::optional<DoorPermit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& in_use,
                                            std::size_t places) {
    auto now = in_use->load();
    while (now < places) {
      if (in_use->compare_exchange_weak(now, now + 1)) return DoorPermit(in_use);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> in_use_;
};

bool loopback_peer(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

Task<void> serve_one(std::shared_ptr<Connection> connection,
                     std::shared_ptr<control::ControlState> control) {
  co_await handle(*connection, *control);
}

Task<void> door_pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(kDoorTupled);
}

// Past the connection's limit the handler is abandoned and the socket closed without a word. The
// accepted socket's seat is held until then.
Task<void> connection_task(control::AcceptedSocket accepted,
                           std::shared_ptr<control::ControlState> control, DoorLimits limits,
                           asio::any_io_executor files, DoorPermit permit,
                           std::shared_ptr<kelvo_agent::StopSignal> stop) {
  const DoorPermit held = std::move(permit);
  auto connection =
      std::make_shared<Connection>(std::move(*accepted), limits, std::move(files), std::move(stop));
  co_await (serve_one(connection, control) || door_pause(limits.connection));
  connection->close();
}

Task<void> serve(std::shared_ptr<tcp::acceptor> acceptor,
                 std::shared_ptr<control::ControlState> control, std::shared_ptr<AcceptWatch> watch,
                 DoorLimits limits, asio::any_io_executor files,
                 std::shared_ptr<kelvo_agent::StopSignal> stop) {
  auto in_use = std::make_shared<std::atomic<std::size_t>>(0);
  auto sockets = door_sockets(control->door_seats(), seat_claim());
  boost::system::error_code no_port;
  control::AcceptStarvation starvation("webdav", acceptor->local_endpoint(no_port).port(),
                                       control::event_lines(control));
  auto accepting = control::accept_connections(
      *acceptor, starvation, *sockets, [watch] { return watch->stop.load(); },
      [&](control::AcceptedSocket socket) {
        boost::system::error_code peer_error;
        const auto peer = socket->remote_endpoint(peer_error);
        if (watch->stop.load() || peer_error || !loopback_peer(peer)) {
          socket->close(peer_error);
          return;
        }
        auto permit = DoorPermit::try_take(in_use, sockets->sizes().places);
        if (!permit) {
          socket->close(peer_error);
          return;
        }
        auto executor = socket->get_executor();
        kelvo_agent::spawn_background(
            executor, "webdav-door-connection",
            connection_task(std::move(socket), control, limits, files, std::move(*permit), stop));
      });
  co_await std::move(accepting);
  boost::system::error_code ignored;
  acceptor->close(ignored);
  watch->finished.store(true);
  control->sealed_access().door_changed().notify_one();
}

struct DoorHandle {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<AcceptWatch> watch;
  std::uint16_t port = 0;
};

// The accept task is not awaited: it sees the flag, or its accept is aborted by the close.
void door_stop(DoorHandle& door) {
  door.watch->stop.store(true);
  asio::post(door.acceptor->get_executor(), [acceptor = door.acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

// Blocking file work: on the door's file pool, never on the io thread that runs the ticks.
void remove_discovery(const fs::path& path) {
  // Whoever wrote it: a file left behind names a listener that is gone.
  if (auto there = kelvo_support::private_file::identity_at(path)) {
    (void)kelvo_support::private_file::remove_if_same(path, *there);
  }
}

// Runs `work` on `files`, or in place without a pool.
template <class F>
Task<std::invoke_result_t<F&>> on_files(const asio::any_io_executor& files, F work) {
  auto running = kelvo_support::blocking_pool::run_or_here(files, std::move(work));
  co_return co_await std::move(running);
}

Task<void> settle_down(sealed_access::SealedAccess& access, const fs::path& discovery,
                       const asio::any_io_executor& files) {
  access.port.exchange(0);
  access.set_runtime_error(std::nullopt);
  co_await on_files(files, [&discovery] { remove_discovery(discovery); });
}

Task<std::optional<DoorHandle>> door_start(asio::io_context& io, const fs::path& directory,
                                           const std::shared_ptr<control::ControlState>& control,
                                           const DoorLimits& limits,
                                           const asio::any_io_executor& files,
                                           const std::shared_ptr<kelvo_agent::StopSignal>& stop) {
  auto& access = control->sealed_access();
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
  boost::system::error_code error;
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(local.protocol(), error);
  if (!error) acceptor->bind(local, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    access.set_runtime_error("storage_listener_unavailable");
    co_return std::nullopt;
  }
  const auto bound = acceptor->local_endpoint(error);
  if (error) {
    access.set_runtime_error("storage_listener_unavailable");
    co_return std::nullopt;
  }
  DiscoveryRecord record;
  record.port = bound.port();
  const auto written = co_await on_files(
      files, [&] { return write_discovery(directory / kDiscoveryFile, record).has_value(); });
  if (!written) {
    access.set_runtime_error("storage_discovery_unavailable");
    co_return std::nullopt;
  }
  auto watch = std::make_shared<AcceptWatch>();
  kelvo_agent::spawn_background(acceptor->get_executor(), "webdav-door",
                                serve(acceptor, control, watch, limits, files, stop));
  access.port.exchange(record.port);
  access.set_runtime_error(std::nullopt);
  co_return DoorHandle{acceptor, watch, record.port};
}

}  // namespace

// Done once the file has its name: a directory sync that fails after the rename leaves a valid
// file naming the listener that stays up.
std::expected<void, std::string> write_discovery(const fs::path& final_path,
                                                 const DiscoveryRecord& record) {
  auto written = kelvo_support::private_file::write_durable(
      final_path, kelvo_support::json::write(record) + "\n", {.directory_may_be_link = true});
  if (!written) return std::unexpected(std::string(std::strerror(written.error().sys_errno)));
  return {};
}

namespace {

Task<void> door_ticks(fs::path door_directory, std::shared_ptr<control::ControlState> control,
                      std::shared_ptr<kelvo_agent::StopSignal> stop, DoorLimits limits,
                      asio::any_io_executor files) {
  auto executor = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto& access = control->sealed_access();
  const auto discovery = door_directory / kDiscoveryFile;
  std::optional<DoorHandle> door;
  while (true) {
    if (stop->stopping.load()) {
      if (door) door_stop(*door);
      co_await settle_down(access, discovery, files);
      co_return;
    }
    if (door && door->watch->finished.load()) {
      door.reset();
      access.port.exchange(0);
      access.set_runtime_error("storage_listener_stopped");
      co_await on_files(files, [&discovery] { remove_discovery(discovery); });
    }
    const bool on = access.enabled();
    if (!on) {
      if (door) door_stop(*door);
      door.reset();
      co_await settle_down(access, discovery, files);
    } else if (!door) {
      door = co_await door_start(io, door_directory, control, limits, files, stop);
    }
    // Only a failed start is retried on the tick; a door that is off or up waits for the switch
    // or its accept task's end, so an idle daemon does not wake four times a second for it. The
    // switch is heard in either wait, and the one reading of it decides both.
    const auto length = !door && on ? limits.tick : limits.settled_pass;
    co_await kelvo_agent::wait_step(length, *stop, &access.door_changed());
  }
}

}  // namespace

// The stop's wake-up is posted to the waiting task, so the ticks keep to a strand of their own.
Task<void> lifecycle(fs::path door_directory, std::shared_ptr<control::ControlState> control,
                     std::shared_ptr<kelvo_agent::StopSignal> stop, DoorLimits limits,
                     asio::any_io_executor files) {
  auto executor = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto strand = asio::make_strand(io);
  auto ticks = door_ticks(std::move(door_directory), std::move(control), std::move(stop), limits,
                          std::move(files));
  auto running = kelvo_agent::awaited_on(strand, std::move(ticks));
  co_await std::move(running);
}

}  // namespace kelvo_agent::sealed_webdav
