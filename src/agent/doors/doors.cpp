#include "agent/doors/doors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <utility>

#include "agent_core/app_tokens/app_tokens.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/os_error.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace bj = boost::json;
using kelvo_support::os_error_text;

constexpr std::string_view kHeldText =
    "something else on this machine holds it; nothing was moved or killed";

bool compatibility_port(std::uint16_t port) { return port == 11434 || port == 1234; }

bool contains(const std::vector<std::uint16_t>& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::release() { return std::exchange(fd_, -1); }

std::optional<std::uint16_t> LoopbackListener::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

std::expected<LoopbackListener, std::string> bind_loopback(std::uint16_t port) {
  LoopbackListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return std::unexpected(os_error_text(errno));
  // Lets a door come back on its port while connections of its last listener linger; a port
  // another socket listens on is still refused.
  const int on = 1;
  if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return listener;
}

void send_stop(DoorStop& stop) {
  stop.stopping.store(true);
  stop.notifier.notify_all();
}

bj::object discovery_document(std::uint16_t port, std::string_view nonce) {
  // The document's keys are written sorted.
  return bj::object{{"apiVersion", 1},
                    {"nonce", nonce},
                    {"pid", ::getpid()},
                    {"port", port},
                    {"schemaVersion", "kelvo.app-gateway/1"}};
}

std::optional<std::string> mint_secret_43() {
  auto secret = kelvo_agent_core::app_tokens::mint_secret_43();
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::vector<std::uint16_t> engine_door_wanted_ports(
    const contribution::ContributionPolicy* policy) {
  std::vector<std::uint16_t> ports;
  if (policy == nullptr || policy->engine_door != true) return ports;
  if (policy->engine_door_lm_studio_on()) ports.push_back(kLmStudioDoorPort);
  if (policy->engine_door_ollama_on()) ports.push_back(kOllamaDoorPort);
  if (policy->compatibility_ports == true) {
    const bool ollama = contains(ports, kOllamaDoorPort);
    const bool lm_studio = contains(ports, kLmStudioDoorPort);
    if (ollama) ports.push_back(kOllamaCompatibilityPort);
    if (lm_studio) ports.push_back(kLmStudioCompatibilityPort);
  }
  return ports;
}

std::vector<std::uint16_t> engine_door_wanted_ports(const contribution::PolicyState& state) {
  const bool loaded = state.status == contribution::PolicyStatus::Loaded && state.policy;
  return engine_door_wanted_ports(loaded ? &*state.policy : nullptr);
}

AppGatewayWish AppGatewayWish::from(const contribution::PolicyState& state) {
  if (state.status != contribution::PolicyStatus::Loaded || !state.policy) return {};
  const auto& policy = *state.policy;
  // A port below 1024 is no error: the system picks one, as when none is set.
  const bool requested = policy.app_gateway_port && *policy.app_gateway_port >= 1024;
  return AppGatewayWish{.wanted = policy.app_connections == true,
                        .port_requested = requested,
                        .port = requested ? *policy.app_gateway_port : std::uint16_t{0}};
}

// ---- app gateway -----------------------------------------------------------------------------

AppGatewayRuntime::AppGatewayRuntime(AppGatewayOptions options) : options_(std::move(options)) {}

AppGatewayRuntime::AppGatewayRuntime(AppGatewayRuntime&& other) noexcept
    : options_(std::move(other.options_)), current_(std::exchange(other.current_, std::nullopt)) {}

AppGatewayRuntime& AppGatewayRuntime::operator=(AppGatewayRuntime&& other) noexcept {
  if (this != &other) {
    stop_running();
    options_ = std::move(other.options_);
    current_ = std::exchange(other.current_, std::nullopt);
  }
  return *this;
}

AppGatewayRuntime::~AppGatewayRuntime() { stop_running(); }

void AppGatewayRuntime::stop_running() {
  if (current_) {
    send_stop(*current_->stop);
    remove_discovery(*current_);
  }
  current_.reset();
}

void AppGatewayRuntime::remove_discovery(const Bound& bound) const {
  if (bound.discovery) {
    kelvo_support::private_file::remove_if_same(options_.run_directory / kDiscoveryFileName,
                                                *bound.discovery);
  }
}

std::optional<std::uint16_t> AppGatewayRuntime::bound_port() const {
  if (!current_) return std::nullopt;
  return current_->port;
}

void AppGatewayRuntime::emit(std::string_view event, const bj::object& fields) const {
  if (options_.emit) options_.emit(event, fields);
}

void AppGatewayRuntime::reconcile(const AppGatewayWish& wish) {
  if (wish.wanted) {
    // A new port takes effect only once the running gateway has been unbound.
    if (!current_) bind(wish);
    return;
  }
  if (!current_) return;
  const Bound bound = *std::exchange(current_, std::nullopt);
  // The stop goes first, so an app that reads the file after the event finds it gone.
  send_stop(*bound.stop);
  remove_discovery(bound);
  emit("app-gateway-unbound", bj::object{{"port", bound.port}});
}

void AppGatewayRuntime::bind(const AppGatewayWish& wish) {
  std::uint16_t port = wish.port_requested ? wish.port : std::uint16_t{0};
  auto listener = bind_loopback(port);
  if (!listener && port != 0) {
    emit("app-gateway-port-fallback", bj::object{{"requested", port}, {"cause", listener.error()}});
    port = 0;
    listener = bind_loopback(port);
  }
  if (!listener) {
    emit("app-gateway-bind-failed", bj::object{{"error", listener.error()}});
    return;
  }
  const auto local_port = listener->local_port();
  if (!local_port) return;
  const auto nonce = options_.mint_nonce ? options_.mint_nonce() : std::nullopt;
  if (!nonce) {
    emit("app-gateway-bind-failed", bj::object{{"error", "randomness unavailable"}});
    return;
  }
  const auto record = discovery_document(*local_port, *nonce);
  auto stop = std::make_shared<DoorStop>();
  auto context = options_.context;
  context.nonce = *nonce;
  context.port = *local_port;
  if (options_.serve) options_.serve(std::move(*listener), std::move(context), stop);
  auto written = write_owned_discovery(record);
  if (!written) {
    send_stop(*stop);
    emit("app-gateway-bind-failed", bj::object{{"error", written.error()}});
    return;
  }
  current_ = Bound{std::move(stop), *local_port, *written};
  emit("app-gateway-bound", bj::object{{"port", *local_port}});
}

std::expected<void, std::string> AppGatewayRuntime::write_discovery(
    const bj::object& record) const {
  auto written = write_owned_discovery(record);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<kelvo_support::private_file::FileIdentity, std::string>
AppGatewayRuntime::write_owned_discovery(const bj::object& record) const {
  const auto target = options_.run_directory / kDiscoveryFileName;
  // Older agents wrote through one fixed name; a leftover of it is theirs and goes.
  (void)kelvo_support::file_access::remove_file(options_.run_directory / kDiscoveryTemporaryName);
  // Apps read the file the moment it has its name, so a directory sync that fails after the
  // rename changes nothing: the gateway serves the port it names.
  auto written = kelvo_support::private_file::write_durable(target, bj::serialize(record) + "\n",
                                                            {.directory_may_be_link = true});
  if (!written) return std::unexpected(os_error_text(written.error().sys_errno));
  return written->identity;
}

// ---- engine door -----------------------------------------------------------------------------

EngineDoorRuntime::EngineDoorRuntime(EngineDoorOptions options) : options_(std::move(options)) {}

EngineDoorRuntime::EngineDoorRuntime(EngineDoorRuntime&& other) noexcept
    : options_(std::move(other.options_)),
      listeners_(std::exchange(other.listeners_, {})),
      blocked_ports_(std::exchange(other.blocked_ports_, {})) {}

EngineDoorRuntime& EngineDoorRuntime::operator=(EngineDoorRuntime&& other) noexcept {
  if (this != &other) {
    stop_all();
    options_ = std::move(other.options_);
    listeners_ = std::exchange(other.listeners_, {});
    blocked_ports_ = std::exchange(other.blocked_ports_, {});
  }
  return *this;
}

EngineDoorRuntime::~EngineDoorRuntime() { stop_all(); }

void EngineDoorRuntime::stop_all() {
  for (const auto& listener : listeners_) send_stop(*listener.stop);
  listeners_.clear();
}

void EngineDoorRuntime::emit(std::string_view event, const bj::object& fields) const {
  if (options_.emit) options_.emit(event, fields);
}

std::vector<std::uint16_t> EngineDoorRuntime::listening_ports() const {
  std::vector<std::uint16_t> ports;
  ports.reserve(listeners_.size());
  for (const auto& listener : listeners_) ports.push_back(listener.port);
  return ports;
}

void EngineDoorRuntime::reconcile(const std::vector<std::uint16_t>& wanted) {
  std::vector<Listening> kept;
  for (auto& listener : listeners_) {
    if (contains(wanted, listener.port)) {
      kept.push_back(std::move(listener));
      continue;
    }
    send_stop(*listener.stop);
    emit("engine-door-unbound", bj::object{{"port", listener.port}});
  }
  listeners_ = std::move(kept);
  std::erase_if(blocked_ports_, [&wanted](std::uint16_t port) { return !contains(wanted, port); });

  for (const std::uint16_t port : wanted) {
    const bool listening = std::any_of(listeners_.begin(), listeners_.end(),
                                       [port](const Listening& l) { return l.port == port; });
    if (listening) continue;
    auto listener = bind_loopback(port);
    if (!listener) {
      if (contains(blocked_ports_, port)) continue;
      blocked_ports_.push_back(port);
      emit("engine-door-blocked", bj::object{{"port", port},
                                             {"cause", listener.error()},
                                             {"held", kHeldText},
                                             {"compatibility", compatibility_port(port)}});
      continue;
    }
    std::erase(blocked_ports_, port);
    auto stop = std::make_shared<DoorStop>();
    if (options_.serve) options_.serve(std::move(*listener), options_.context, stop);
    listeners_.push_back(Listening{std::move(stop), port});
    emit("engine-door-bound", bj::object{{"port", port}});
  }
}

// ---- both ------------------------------------------------------------------------------------

LocalDoorRuntimes::LocalDoorRuntimes(AppGatewayOptions app_gateway, EngineDoorOptions engine_door)
    : app_gateway_(std::move(app_gateway)), engine_door_(std::move(engine_door)) {}

void LocalDoorRuntimes::reconcile(const contribution::PolicyState& policy) {
  app_gateway_.reconcile(AppGatewayWish::from(policy));
  engine_door_.reconcile(engine_door_wanted_ports(policy));
}

void LocalDoorRuntimes::unbind() {
  app_gateway_.reconcile(AppGatewayWish{});
  engine_door_.reconcile({});
}

}  // namespace kelvo_agent::daemon
