// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/theater/viewer_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/base/background.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/base/door_sockets.hpp"
#include "agent/base/http_head.hpp"
#include "agent/base/operation_deadline.hpp"
#include "agent/control/accept_loop.hpp"
#include "agent/control/control.hpp"
#include "support/blocking_pool.hpp"
#include "theater_policy/file_store.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

namespace asio = boost::asio;
namespace handoff = theater_handoff;
using namespace asio::experimental::awaitable_operators;
using kelvo_agent::BodyStall;
using kelvo_agent::ConnectionPermits;
using kelvo_agent::OperationDeadline;
using tcp = asio::ip::tcp;
using kelvo_agent::Clock;
using kelvo_agent::Task;
using kelvo_support::Uuid;

constexpr auto kViewerTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kViewerTick = std::chrono::seconds(5);
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr auto kBodyDeadline = std::chrono::seconds(5);
// A redeem body that does not come at the doors' body rate within each period this long may
// lose its permit to a newcomer when all 8 are held.
constexpr auto kBodyStall = std::chrono::milliseconds(1000);
constexpr auto kConnectionLimit = std::chrono::seconds(1800);
constexpr std::size_t kWritePiece = 65536;
constexpr auto kWritePieceDeadline = std::chrono::seconds(10);
constexpr std::uint64_t kRedeemBodyLimit = 2048;
constexpr std::string_view kMediaPrefix = "/v1/theater/media/";
constexpr std::string_view kHandoffPrefix = "/v1/theater/handoff/";
constexpr std::string_view kBundleHeaders =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; "
    "font-src 'self'; worker-src 'none'; object-src 'none'; base-uri 'none'; frame-ancestors "
    "'none'\r\n"
    "Permissions-Policy: microphone=(), camera=()\r\n";

// What every connection of one gateway shares.
struct Shared {
  std::shared_ptr<const BundleMap> bundle;
  std::shared_ptr<handoff::TheaterHandoffBroker> broker;
  std::string origin;
  std::shared_ptr<asio::thread_pool> blocking;
  // As the daemon's descriptor plan sizes the gateway.
  std::shared_ptr<kelvo_agent::DoorSockets> sockets;
  // Taken back from connections without a whole head or late in their body.
  std::shared_ptr<ConnectionPermits> permits;
  // The daemon's: a redeem body still coming at it is answered at once.
  std::shared_ptr<kelvo_agent::StopSignal> stop;
};

// Broker calls sync files and wait on file locks, so they leave the daemon's own thread.
Task<void> on_pool(const Shared& shared, std::function<void()> work) {
  if (!shared.blocking) {
    work();
    co_return;
  }
  auto running =
      kelvo_support::blocking_pool::run_void(shared.blocking->get_executor(), std::move(work));
  co_await std::move(running);
}

// Reads some bytes before the deadline; zero on the end of the stream, an error or the deadline.
Task<std::size_t> read_some_before(tcp::socket& socket, std::span<char> into,
                                   Clock::time_point deadline) {
  OperationDeadline limit(socket);
  limit.arm(deadline, true);
  const auto [error, count] =
      co_await socket.async_read_some(asio::buffer(into.data(), into.size()), kViewerTuple);
  const bool overdue = limit.disarm();
  co_return error || overdue ? 0 : count;
}

// Writes in pieces, each within its own deadline: a client that stops reading loses the
// connection, and its permit, instead of holding both until the connection limit.
Task<bool> write_text(tcp::socket& socket, std::string_view text) {
  OperationDeadline limit(socket);
  while (!text.empty()) {
    const auto piece = text.substr(0, kWritePiece);
    limit.arm(Clock::now() + kWritePieceDeadline, false);
    const auto [error, count] =
        co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()), kViewerTuple);
    const bool overdue = limit.disarm();
    if (error || overdue) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return false;
    }
    text.remove_prefix(count);
  }
  co_return true;
}

Task<void> finish_answer(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

Task<void> answer(tcp::socket& socket, int status, std::string_view content_type,
                  std::string_view body, std::string_view extra, bool head_only) {
  const auto head = response_head(status, content_type, body.size(), extra);
  if (!co_await write_text(socket, head)) co_return;
  if (!head_only && !co_await write_text(socket, body)) co_return;
  co_await finish_answer(socket);
}

Task<void> refuse_with(tcp::socket& socket, int status, std::string_view code) {
  const auto body = refusal_body(code);
  co_await answer(socket, status, "application/json", body, {}, false);
}

Task<void> redeem_route(tcp::socket& socket, const Head& head, std::string buffered,
                        const Shared& shared, const ConnectionPermits::Permit& permit) {
  const auto length = head.content_length;
  if (!length || *length < 1 || *length > kRedeemBodyLimit) {
    co_await refuse_with(socket, 400, "theater_handoff_body_invalid");
    co_return;
  }
  const auto* origin = head.header("origin");
  const auto* type = head.header("content-type");
  const bool from_viewer = origin != nullptr && *origin == shared.origin && type != nullptr &&
                           *type == "application/json";
  std::string body = buffered.substr(0, static_cast<std::size_t>(*length));
  // A client that waits before it sends its body hears a refusal its head earns at once, and
  // otherwise that it may send.
  if (head.expect_continue && body.empty()) {
    if (!from_viewer) {
      co_await refuse_with(socket, 403, "theater_origin_invalid");
      co_return;
    }
    if (!co_await write_text(socket, http::kContinueAnswer)) co_return;
  }
  const auto deadline = Clock::now() + kBodyDeadline;
  if (body.size() < *length) {
    BodyStall stall(co_await asio::this_coro::executor, permit, kBodyStall, *length - body.size());
    while (body.size() < *length) {
      std::array<char, kRedeemBodyLimit> more{};
      const auto wanted = static_cast<std::size_t>(*length) - body.size();
      std::size_t got = 0;
      auto reading = kelvo_agent::keep_result(
          read_some_before(socket, std::span(more.data(), wanted), deadline), got);
      bool read = true;
      if (shared.stop) {
        auto racing = kelvo_agent::until_stopped(std::move(reading), *shared.stop);
        read = co_await std::move(racing);
      } else {
        co_await std::move(reading);
      }
      // Nothing is redeemed with a body the stop cut.
      if (!read) {
        co_await refuse_with(socket, 503, "daemon_draining");
        co_return;
      }
      if (got == 0) break;
      stall.progress(got);
      body.append(more.data(), got);
    }
  }
  // A body that lagged may have lost its place just before its last bytes came.
  if (!permit.head_complete()) co_return;
  if (body.size() < *length) {
    co_await refuse_with(socket, 400, "theater_handoff_body_invalid");
    co_return;
  }
  if (!from_viewer) {
    co_await refuse_with(socket, 403, "theater_origin_invalid");
    co_return;
  }
  const auto request = handoff::read_redeem(body);
  if (!request) {
    co_await refuse_with(socket, 400, "theater_handoff_body_invalid");
    co_return;
  }
  handoff::Answer<handoff::RedeemReceipt> receipt = std::unexpected(std::string());
  co_await on_pool(shared, [&] { receipt = shared.broker->redeem(shared.origin, *request); });
  if (!receipt) {
    co_await refuse_with(socket, 403, receipt.error());
    co_return;
  }
  const auto& clock = receipt->source_clock;
  const auto clock_value = handoff::write_source_clock(clock);
  boost::json::object out{
      {"leaseSeconds", receipt->lease_ttl_seconds},
      {"mediaUrl", receipt->media_url},
      {"mime", receipt->mime},
      {"schemaVersion", "kelvo.theater-gateway/1"},
      {"sizeBytes", receipt->size_bytes},
      {"sourceClock", boost::json::object{{"fileGenerationId", clock.file_generation_id},
                                          {"height", clock.height},
                                          {"state", clock_value.at("state")},
                                          {"timeMs", clock.time_ms},
                                          {"width", clock.width}}},
      {"status", "ok"}};
  const auto cookie = "Set-Cookie: lumaveste_theater_lease=" + receipt->lease +
                      "; HttpOnly; SameSite=Strict; Path=/v1/theater/; Max-Age=" +
                      std::to_string(receipt->lease_ttl_seconds) + "\r\n";
  const auto text = boost::json::serialize(out);
  co_await answer(socket, 200, "application/json", text, cookie, false);
}

Task<void> media_route(tcp::socket& socket, const Head& head, std::string_view id_text,
                       const Shared& shared) {
  const auto id = Uuid::parse(id_text);
  if (!id) {
    co_await refuse_with(socket, 404, "theater_route_missing");
    co_return;
  }
  if (const auto* site = head.header("sec-fetch-site"); site != nullptr && *site == "cross-site") {
    co_await refuse_with(socket, 403, "theater_origin_invalid");
    co_return;
  }
  const auto lease = lease_cookie(head.header("cookie"));
  if (!lease) {
    co_await refuse_with(socket, 403, "theater_lease_required");
    co_return;
  }
  handoff::ReadLeaseRequest read{.lease = *lease, .request_id = *id, .offset = 0, .max_bytes = 1};
  handoff::Answer<handoff::LeaseChunk> chunk = std::unexpected(std::string());
  co_await on_pool(shared, [&] { chunk = shared.broker->read(read); });
  if (!chunk) {
    co_await refuse_with(socket, 403, chunk.error());
    co_return;
  }
  const auto total = chunk->total_bytes;
  const auto mime = chunk->mime;
  const auto range = byte_range(head.header("range"), total);
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    const auto extra = "Content-Range: bytes */" + std::to_string(total) + "\r\n";
    co_await answer(socket, 416, "application/octet-stream", {}, extra, head.method == "HEAD");
    co_return;
  }
  const bool part = range.kind == ByteRange::Kind::Part;
  const unsigned status = part ? 206 : 200;
  std::string media_head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::reason_phrase(status)) + "\r\n";
  media_head += "Content-Type: " + mime + "\r\n";
  media_head += "Content-Length: " + std::to_string(range.last - range.first + 1) + "\r\n";
  media_head += "Accept-Ranges: bytes\r\n";
  if (part) {
    media_head += "Content-Range: bytes " + std::to_string(range.first) + "-" +
                  std::to_string(range.last) + "/" + std::to_string(total) + "\r\n";
  }
  media_head +=
      "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n\r\n";
  if (!co_await write_text(socket, media_head)) co_return;
  if (head.method == "GET") {
    for (std::uint64_t offset = range.first; offset <= range.last;) {
      read.offset = offset;
      read.max_bytes = std::min<std::uint64_t>(range.last - offset + 1, handoff::kMaxChunkBytes);
      co_await on_pool(shared, [&] { chunk = shared.broker->read(read); });
      if (!chunk || chunk->bytes.empty() || chunk->bytes.size() > read.max_bytes) break;
      const std::string_view bytes(reinterpret_cast<const char*>(chunk->bytes.data()),
                                   chunk->bytes.size());
      if (!co_await write_text(socket, bytes)) co_return;
      offset += chunk->bytes.size();
    }
  }
  co_await finish_answer(socket);
}

const Asset* bundle_lookup(const BundleMap& bundle, std::string_view target) {
  const auto found = bundle.find(target);
  return found == bundle.end() ? nullptr : &found->second;
}

Task<void> static_route(tcp::socket& socket, const Head& head, const Shared& shared) {
  const auto& target = head.target;
  const auto& bundle = *shared.bundle;
  const Asset* asset = nullptr;
  if (target.size() >= kHandoffPrefix.size() && target.starts_with(kHandoffPrefix) &&
      Uuid::parse(std::string_view(target).substr(kHandoffPrefix.size()))) {
    asset = bundle_lookup(bundle, "/index.html");
  } else if (target == "/") {
    asset = bundle_lookup(bundle, "/index.html");
  } else {
    asset = bundle_lookup(bundle, target);
    // The hand-off page loads its files by relative references.
    constexpr std::size_t kPageDirectory = kHandoffPrefix.size() - 1;
    if (asset == nullptr && target.size() >= kPageDirectory &&
        target.starts_with(kHandoffPrefix.substr(0, kPageDirectory))) {
      asset = bundle_lookup(bundle, std::string_view(target).substr(kPageDirectory));
    }
  }
  if (asset == nullptr) {
    co_await refuse_with(socket, 404, "theater_route_missing");
    co_return;
  }
  const std::string_view body(reinterpret_cast<const char*>(asset->bytes.data()),
                              asset->bytes.size());
  co_await answer(socket, 200, asset->content_type, body, kBundleHeaders, head.method == "HEAD");
}

Task<void> connection(tcp::socket& socket, const Shared& shared,
                      const ConnectionPermits::Permit& permit) {
  const auto deadline = Clock::now() + kHeadDeadline;
  std::string buffered;
  HeadScan scan;
  for (;;) {
    scan = scan_head(buffered);
    if (scan.progress == HeadProgress::Refused ||
        (scan.progress == HeadProgress::Complete && scan.consumed > kHeadLimit) ||
        (scan.progress == HeadProgress::Incomplete && buffered.size() >= kHeadLimit)) {
      scan.progress = HeadProgress::Refused;
      break;
    }
    if (scan.progress == HeadProgress::Complete) break;
    std::array<char, kHeadLimit> more{};
    const auto got = co_await read_some_before(socket, more, deadline);
    if (got == 0) {
      scan.progress = HeadProgress::Refused;
      break;
    }
    buffered.append(more.data(), got);
  }
  if (scan.progress == HeadProgress::Refused) {
    co_await refuse_with(socket, 400, "theater_http_invalid");
    co_return;
  }
  // A newcomer that claimed the place before the head was whole has it; its close ends this one.
  if (!permit.head_complete()) co_return;
  const auto& head = scan.head;
  const auto* host = head.header("host");
  if (host == nullptr || "http://" + *host != shared.origin) {
    co_await refuse_with(socket, 403, "theater_origin_invalid");
    co_return;
  }
  if (head.method == "GET" || head.method == "HEAD") {
    if (head.target.size() >= kMediaPrefix.size() && head.target.starts_with(kMediaPrefix)) {
      co_await media_route(socket, head, std::string_view(head.target).substr(kMediaPrefix.size()),
                           shared);
    } else {
      co_await static_route(socket, head, shared);
    }
  } else if (head.method == "POST" && head.target == "/v1/theater/redeem") {
    co_await redeem_route(socket, head, buffered.substr(scan.consumed), shared, permit);
  } else {
    co_await refuse_with(socket, 404, "theater_route_missing");
  }
}

// Owns the stream and the permit for as long as the connection runs, at most its limit.
Task<void> connection_task(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Shared> shared,
                           ConnectionPermits::Permit permit) {
  const ConnectionPermits::Permit held = std::move(permit);
  co_await kelvo_agent::within(connection(*socket, *shared, held), kConnectionLimit);
}

Task<void> owner_status(const Shared& shared) {
  co_await on_pool(shared, [&] { (void)shared.broker->status(std::nullopt); });
}

// The owner's view of the hand-off is refreshed on its own tick, apart from the accepts: a tick
// that won a race with an accept would drop the connection that accept had just taken.
Task<void> owner_ticks(std::shared_ptr<Shared> shared,
                       std::shared_ptr<kelvo_agent::StopSignal> stop) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  while (!stop->stopping.load()) {
    co_await owner_status(*shared);
    ticker.expires_after(kViewerTick);
    co_await (ticker.async_wait(kViewerTuple) || kelvo_agent::stop_notified(*stop));
  }
}

// Ended by the stop through the tick it races in `serve`, or by a failed listener.
Task<void> accepts(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared,
                   std::shared_ptr<kelvo_agent::StopSignal> stop,
                   std::weak_ptr<control::ControlState> control) {
  boost::system::error_code no_port;
  control::AcceptStarvation starvation("viewer-gateway", acceptor.local_endpoint(no_port).port(),
                                       control::event_lines(control));
  auto accepting = control::accept_connections(
      acceptor, starvation, *shared->sockets, [stop] { return stop->stopping.load(); },
      [&shared](control::AcceptedSocket socket) {
        auto permit = shared->permits->take(
            closer_of(socket), arrival_on(socket->native_handle(), "\r\n\r\n", kHeadLimit));
        if (!permit) {
          boost::system::error_code ignored;
          socket->close(ignored);
          return;
        }
        auto strand = socket->get_executor();
        kelvo_agent::spawn_background(
            strand, "viewer-gateway-connection",
            connection_task(std::move(socket), shared, std::move(*permit)));
      });
  co_await std::move(accepting);
}

// The gateway is over when its accepts end (the stop or a failed listener); its tick is then ended
// too and awaited, so no status read outlives it.
Task<void> serve(tcp::acceptor acceptor, std::shared_ptr<Shared> shared,
                 std::shared_ptr<kelvo_agent::StopSignal> stop,
                 std::shared_ptr<std::atomic<bool>> running,
                 std::weak_ptr<control::ControlState> control) {
  co_await (accepts(acceptor, shared, stop, control) || owner_ticks(shared, stop));
  boost::system::error_code ignored;
  acceptor.close(ignored);
  running->store(false);
  // Handed to the pool and not awaited: the daemon's pool may already be stopped at its end, and
  // nothing would resume us; its file work never runs on this thread.
  if (shared->blocking) {
    asio::post(*shared->blocking,
               [broker = shared->broker] { (void)broker->status(std::nullopt); });
  } else {
    (void)shared->broker->status(std::nullopt);
  }
  if (auto state = control.lock()) state->clear_theater_handoff(shared->broker);
}

}  // namespace

std::optional<std::string> control_authority(control::ControlState& control,
                                             const std::filesystem::path& policy_path,
                                             const Uuid& app_token, const Uuid& device) {
  return control.theater_operation_allowed(policy_path, app_token, device);
}

std::expected<std::string, std::string> launch(LaunchInputs inputs) {
  const auto bind_failed = std::unexpected(std::string("theater_gateway_bind_failed"));
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(inputs.bind.address, error);
  if (error) return bind_failed;
  tcp::acceptor acceptor(*inputs.io);
  const tcp::endpoint endpoint(address, inputs.bind.port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  const auto local = error ? tcp::endpoint{} : acceptor.local_endpoint(error);
  if (error) return bind_failed;
  const auto origin = "http://" + local.address().to_string() + ":" + std::to_string(local.port());

  auto running = std::make_shared<std::atomic<bool>>(true);
  handoff::OperationGate gate =
      [running, control = inputs.control, path = inputs.policy_path, authority = inputs.authority](
          const Uuid& app, const Uuid& device) -> std::optional<std::string> {
    if (!running->load()) return "theater_gateway_unavailable";
    const auto state = control.lock();
    if (!state) return "theater_handoff_unavailable";
    if (!authority) return std::nullopt;
    return authority(*state, path, app, device);
  };
  auto broker = inputs.open_broker(origin, std::move(gate));
  if (!broker) return std::unexpected(std::move(broker.error()));
  if (auto state = inputs.control.lock()) state->set_theater_handoff(*broker);
  auto shared = std::make_shared<Shared>();
  shared->bundle = std::move(inputs.bundle);
  shared->broker = std::move(*broker);
  shared->origin = origin;
  shared->blocking = std::move(inputs.blocking);
  if (auto state = inputs.control.lock()) {
    shared->sockets = kelvo_agent::door_sockets(state->door_seats(), seat_claim());
  } else {
    shared->sockets = kelvo_agent::door_sockets(nullptr, seat_claim());
  }
  shared->permits = std::make_shared<ConnectionPermits>(shared->sockets->sizes().places);
  shared->stop = inputs.stop;
  // Its waits race each other; on a strand they never complete on two threads at once.
  kelvo_agent::spawn_background(
      asio::make_strand(*inputs.io), "viewer-gateway",
      serve(std::move(acceptor), std::move(shared), std::move(inputs.stop), std::move(running),
            std::move(inputs.control)));
  return origin;
}

std::optional<std::string> start_configured(const StartInputs& inputs) {
  const auto& env = inputs.env;
  if (env("KELVO_THEATER_GATEWAY_ENABLED") != "1") return std::nullopt;
  if (inputs.control->membership() != control::Membership::Home) {
    return "theater_home_membership_required";
  }
  const auto bind_text = env("KELVO_THEATER_GATEWAY_BIND");
  if (!bind_text) return "theater_gateway_configuration_missing";
  const auto bind = preview_bind(*bind_text);
  if (!bind) return bind.error();
  const auto directory = env("KELVO_THEATER_VIEWER_DIR");
  const auto manifest = env("KELVO_THEATER_VIEWER_MANIFEST");
  const auto digest_text = env("KELVO_THEATER_VIEWER_MANIFEST_SHA256");
  if (!directory || !manifest || !digest_text) return "theater_gateway_configuration_missing";
  auto bundle = load_bundle(*directory, *manifest, *digest_text);
  if (!bundle) return bundle.error();
  const auto storage = inputs.control->state_dir() / "theater-handoff";
  const auto env_copy = env;
  BrokerOpener opener = [storage, env_copy](const std::string& origin, handoff::OperationGate gate)
      -> handoff::Answer<std::shared_ptr<handoff::TheaterHandoffBroker>> {
    const auto policy_directory = kelvo_theater_policy::FileStore::default_path(env_copy);
    if (!policy_directory) return std::unexpected(std::string("theater_policy_unavailable"));
    return handoff::open_broker(handoff::BrokerOptions{.storage_directory = storage,
                                                       .policy_directory = *policy_directory,
                                                       .gateway_origin = origin,
                                                       .gate = std::move(gate),
                                                       .clock = {}});
  };
  auto launched =
      launch(LaunchInputs{.io = inputs.io,
                          .blocking = inputs.blocking,
                          .bind = *bind,
                          .bundle = std::make_shared<const BundleMap>(std::move(*bundle)),
                          .open_broker = std::move(opener),
                          .control = inputs.control,
                          .policy_path = inputs.policy_path,
                          .authority = inputs.authority,
                          .stop = inputs.stop});
  if (!launched) return launched.error();
  return std::nullopt;
}

}  // namespace kelvo_agent::theater_gateway
