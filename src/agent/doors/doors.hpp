#pragma once

// The local doors the daemon keeps bound to what the owner's policy allows: the app gateway with
// its discovery file, and the engine door's loopback ports. Each listener runs detached and holds
// the receiving side of its own stop watch; the daemon stops one by sending on it and forgets it.
// Door events are emitted here, by the daemon's side, never by the listeners.

#include <array>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/daemon_emit.hpp"
#include "agent/control/control.hpp"
#include "agent/doors/drain_signals.hpp"
#include "agent/host/contribution.hpp"
#include "support/private_file.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::app_gateway {
class AutoStickyStore;
}  // namespace kelvo_agent::app_gateway

namespace kelvo_agent::daemon {

inline constexpr std::string_view kDiscoveryFileName = "app-gateway.json";
inline constexpr std::string_view kDiscoveryTemporaryName = "app-gateway.next";

// A listening TCP socket on 127.0.0.1; closes its descriptor unless released to a server.
class LoopbackListener {
 public:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  int fd() const { return fd_; }
  int release();
  // The port it listens on; none when the address cannot be read.
  std::optional<std::uint16_t> local_port() const;

 private:
  int fd_ = -1;
};

// Binds and listens on 127.0.0.1:`port` (0: the system picks); the system's error text on failure.
std::expected<LoopbackListener, std::string> bind_loopback(std::uint16_t port);

// A listener's stop watch: starts false; sending true ends the listener.
using DoorStop = kelvo_agent::StopSignal;
void send_stop(DoorStop& stop);

// The discovery record of the app gateway.
boost::json::object discovery_document(std::uint16_t port, std::string_view nonce);

// 32 random bytes as 43 characters of unpadded base64url; none when the random source fails.
std::optional<std::string> mint_secret_43();

// The engine door's ports: LM Studio's and Ollama's, then their compatibility ports.
inline constexpr std::uint16_t kLmStudioDoorPort = 1235;
inline constexpr std::uint16_t kOllamaDoorPort = 11435;
inline constexpr std::uint16_t kOllamaCompatibilityPort = 11434;
inline constexpr std::uint16_t kLmStudioCompatibilityPort = 1234;
inline constexpr std::array<std::uint16_t, 4> kEngineDoorPorts = {
    kLmStudioDoorPort, kOllamaDoorPort, kOllamaCompatibilityPort, kLmStudioCompatibilityPort};

// The loopback ports the engine door should hold, in binding order, each of kEngineDoorPorts;
// none without a policy.
std::vector<std::uint16_t> engine_door_wanted_ports(const contribution::ContributionPolicy* policy);
std::vector<std::uint16_t> engine_door_wanted_ports(const contribution::PolicyState& state);

struct AppGatewayContext {
  std::shared_ptr<control::ControlState> control;
  DrainSignals drain;
  std::filesystem::path policy_path;
  std::optional<std::filesystem::path> theater_policy_path;
  // Set at each binding: what the hello route answers, and the port the Host must name.
  std::string nonce;
  std::uint16_t port = 0;
  // The hub the routes' work goes to; none without a hub client.
  std::shared_ptr<control::HubAccessCell> hub;
  // Which model answered a "pool/auto" conversation, for this daemon's doors.
  std::shared_ptr<app_gateway::AutoStickyStore> sticky;
  // Where the routes' file work runs; inline on the connection's task when none.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // How long a chat answered in one piece waits for its run; none: the gateway's own bound.
  std::optional<std::chrono::seconds> chat_answer_wait = std::nullopt;
  // Until when the writers of the request being served wait for the one at work; set on the
  // connection's own copy once its head is read. None: the step's bound.
  std::optional<std::chrono::steady_clock::time_point> writers_until = std::nullopt;
};

struct EngineDoorContext {
  std::filesystem::path policy_path;
  // The hub the door's listings and runs go to; none without a hub client.
  std::shared_ptr<control::HubAccessCell> hub;
  // Holds the keys of the door's sealed runs until their answers are opened.
  std::shared_ptr<control::ControlState> control;
  std::shared_ptr<app_gateway::AutoStickyStore> sticky;
  std::optional<std::chrono::seconds> chat_answer_wait = std::nullopt;
  // Where the door's file work runs (the sealed runs' pins): the doors' pool, as the gateway's.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // The daemon's: a drain tells the door's streams, as the gateway's, so none ends as if complete.
  DrainSignals drain = DrainSignals::never();
  // As the gateway's: the writers of the request being served wait until then.
  std::optional<std::chrono::steady_clock::time_point> writers_until = std::nullopt;
};

// Starts a detached server on the listener that runs until its stop watch says true.
using AppGatewayServer =
    std::function<void(LoopbackListener, AppGatewayContext, std::shared_ptr<DoorStop>)>;
using EngineDoorServer =
    std::function<void(LoopbackListener, EngineDoorContext, std::shared_ptr<DoorStop>)>;

// Each door serves its routes until its stop watch says true.
void serve_app_gateway(boost::asio::io_context& io, LoopbackListener listener,
                       AppGatewayContext context, std::shared_ptr<DoorStop> stop);
void serve_engine_door(boost::asio::io_context& io, LoopbackListener listener,
                       EngineDoorContext context, std::shared_ptr<DoorStop> stop);
AppGatewayServer app_gateway_server(boost::asio::io_context& io);
EngineDoorServer engine_door_server(boost::asio::io_context& io);

// What the policy of this cycle asks of the app gateway.
struct AppGatewayWish {
  bool wanted = false;
  bool port_requested = false;
  std::uint16_t port = 0;

  static AppGatewayWish from(const contribution::PolicyState& state);
  friend bool operator==(const AppGatewayWish&, const AppGatewayWish&) = default;
};

struct AppGatewayOptions {
  // The control socket's directory; the discovery file lives here.
  std::filesystem::path run_directory;
  // Copied into a fresh context at every bind.
  AppGatewayContext context;
  AppGatewayServer serve;
  Emit emit;
  std::function<std::optional<std::string>()> mint_nonce = mint_secret_43;
};

class AppGatewayRuntime {
 public:
  explicit AppGatewayRuntime(AppGatewayOptions options);
  AppGatewayRuntime(AppGatewayRuntime&& other) noexcept;
  AppGatewayRuntime& operator=(AppGatewayRuntime&& other) noexcept;
  AppGatewayRuntime(const AppGatewayRuntime&) = delete;
  AppGatewayRuntime& operator=(const AppGatewayRuntime&) = delete;
  // A running gateway is told to stop: nothing is left to send on its watch.
  ~AppGatewayRuntime();

  // Binds when wanted and unbound, unbinds when bound and not wanted; a running gateway keeps
  // its port whatever port is asked for now. The drain passes a wish that is not wanted.
  void reconcile(const AppGatewayWish& wish);

  // The record as one compact line, through "app-gateway.next" and a rename.
  std::expected<void, std::string> write_discovery(const boost::json::object& record) const;

  std::optional<std::uint16_t> bound_port() const;

 private:
  struct Bound {
    std::shared_ptr<DoorStop> stop;
    std::uint16_t port = 0;
    // The discovery file this gateway wrote; only that one is removed when it goes.
    std::optional<kelvo_support::private_file::FileIdentity> discovery;
  };
  std::expected<kelvo_support::private_file::FileIdentity, std::string> write_owned_discovery(
      const boost::json::object& record) const;
  void remove_discovery(const Bound& bound) const;
  void bind(const AppGatewayWish& wish);
  void stop_running();
  void emit(std::string_view event, const boost::json::object& fields) const;

  AppGatewayOptions options_;
  std::optional<Bound> current_;
};

struct EngineDoorOptions {
  // Copied into a fresh context at every bind.
  EngineDoorContext context;
  EngineDoorServer serve;
  Emit emit;
};

class EngineDoorRuntime {
 public:
  explicit EngineDoorRuntime(EngineDoorOptions options);
  EngineDoorRuntime(EngineDoorRuntime&& other) noexcept;
  EngineDoorRuntime& operator=(EngineDoorRuntime&& other) noexcept;
  EngineDoorRuntime(const EngineDoorRuntime&) = delete;
  EngineDoorRuntime& operator=(const EngineDoorRuntime&) = delete;
  ~EngineDoorRuntime();

  // Stops the listeners whose port is no longer wanted, then tries every wanted port without
  // one. A port someone else holds is reported once until it binds or stops being wanted.
  void reconcile(const std::vector<std::uint16_t>& wanted);

  std::vector<std::uint16_t> listening_ports() const;
  const std::vector<std::uint16_t>& blocked_ports() const { return blocked_ports_; }

 private:
  struct Listening {
    std::shared_ptr<DoorStop> stop;
    std::uint16_t port = 0;
  };
  void emit(std::string_view event, const boost::json::object& fields) const;
  void stop_all();

  EngineDoorOptions options_;
  std::vector<Listening> listeners_;
  std::vector<std::uint16_t> blocked_ports_;
};

// Both doors, as the cycle and the drain use them.
class LocalDoorRuntimes {
 public:
  LocalDoorRuntimes(AppGatewayOptions app_gateway, EngineDoorOptions engine_door);

  // The gateway first, then the engine door; a policy that is not loaded wants neither.
  void reconcile(const contribution::PolicyState& policy);
  // What the drain does before its hub steps.
  void unbind();

  AppGatewayRuntime& app_gateway() { return app_gateway_; }
  EngineDoorRuntime& engine_door() { return engine_door_; }

 private:
  AppGatewayRuntime app_gateway_;
  EngineDoorRuntime engine_door_;
};

// What the daemon keeps for its doors from start-up on.
struct DoorSetup {
  std::filesystem::path run_directory;
  std::filesystem::path policy_path;
  std::optional<std::filesystem::path> theater_policy_path;
  std::shared_ptr<control::ControlState> control;
  DrainSignals drain_signals;
  Emit emit;
  std::shared_ptr<control::HubAccessCell> hub;
  std::shared_ptr<boost::asio::thread_pool> blocking;
  std::optional<std::chrono::seconds> chat_answer_wait = std::nullopt;
};

// Both doors, nothing bound yet, serving on `io` once bound.
LocalDoorRuntimes prepare_local_doors(boost::asio::io_context& io, DoorSetup setup);

}  // namespace kelvo_agent::daemon
