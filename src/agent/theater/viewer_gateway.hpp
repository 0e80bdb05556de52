#pragma once

// The viewer gateway: a small HTTP/1.1 server on a loopback or private IPv4 address that serves
// the pinned viewer bundle, exchanges a hand-off ticket for a lease cookie and streams media
// under that lease. One request per connection, at most 8 connections at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/door_seats.hpp"
#include "agent/theater/handoff_service.hpp"
#include "agent/theater/viewer_bundle.hpp"
#include "support/environment.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent {
struct StopSignal;
}  // namespace kelvo_agent

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::theater_gateway {

inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kConnectionPermits = 8;

// What the gateway asks of the daemon's descriptors: refusals close at once, so its sockets are
// its places and as many closing.
inline kelvo_agent::DoorClaim seat_claim() {
  return {.door = "viewer-gateway",
          .usual = {.places = kConnectionPermits, .closing = kConnectionPermits, .lingering = 0}};
}

struct Head {
  std::string method;
  std::string target;
  // Lowercased names, trimmed values, each name once; Content-Length apart.
  std::map<std::string, std::string, std::less<>> headers;
  std::optional<std::uint64_t> content_length;
  // The client sends its body only after "100 Continue".
  bool expect_continue = false;

  const std::string* header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
  }
};

enum class HeadProgress { Incomplete, Refused, Complete };

struct HeadScan {
  HeadProgress progress = HeadProgress::Incomplete;
  Head head;
  // Bytes of the head, the final empty line included; what follows is body.
  std::size_t consumed = 0;
};

// Judges what has arrived so far; Incomplete asks for more bytes. The caller enforces the byte
// limit and the deadline.
HeadScan scan_head(std::string_view buffered);

struct BindAddress {
  std::string address;  // dotted
  std::uint16_t port = 0;
};

// Loopback (127/8) and the private IPv4 ranges only; "theater_gateway_bind_invalid" otherwise.
std::expected<BindAddress, std::string> preview_bind(std::string_view text);

// The whole answer head; the body follows unless the request was HEAD.
std::string response_head(int status, std::string_view content_type, std::size_t body_length,
                          std::string_view extra_lines = {});
std::string refusal_body(std::string_view code);

struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Unsatisfiable;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

ByteRange byte_range(const std::string* header, std::uint64_t total);

// The lease cookie's value from a Cookie header, or nothing when it is not usable.
std::optional<std::string> lease_cookie(const std::string* cookie_header);

// Whether a theater operation may run for this app and device, given the daemon's contribution
// policy path; nothing when it may.
using OperationAuthority = std::function<std::optional<std::string>(
    control::ControlState& control, const std::filesystem::path& policy_path,
    const kelvo_support::Uuid& app_token, const kelvo_support::Uuid& destination_device)>;

// The control state's own authority.
std::optional<std::string> control_authority(control::ControlState& control,
                                             const std::filesystem::path& policy_path,
                                             const kelvo_support::Uuid& app_token,
                                             const kelvo_support::Uuid& device);

// Opens the broker once the origin (with the port the system chose) is known.
using BrokerOpener =
    std::function<theater_handoff::Answer<std::shared_ptr<theater_handoff::TheaterHandoffBroker>>(
        const std::string& origin, theater_handoff::OperationGate gate)>;

struct LaunchInputs {
  boost::asio::io_context* io = nullptr;
  // Where broker calls run: they sync files and wait on file locks.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  BindAddress bind;
  std::shared_ptr<const BundleMap> bundle;
  BrokerOpener open_broker;
  std::weak_ptr<control::ControlState> control;
  std::filesystem::path policy_path;
  OperationAuthority authority;
  std::shared_ptr<kelvo_agent::StopSignal> stop;
};

// Binds, opens the broker, installs it in the control state and spawns the accept loop; the
// refusal code otherwise. The loop ends at the stop and takes the broker out again.
std::expected<std::string, std::string> launch(LaunchInputs inputs);

struct StartInputs {
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<boost::asio::thread_pool> blocking;
  std::shared_ptr<control::ControlState> control;
  std::shared_ptr<kelvo_agent::StopSignal> stop;
  std::filesystem::path policy_path;
  kelvo_support::environment::EnvLookup env;
  OperationAuthority authority;
};

// From the environment; nothing when the gateway is off or runs, else the refusal code that the
// daemon reports.
std::optional<std::string> start_configured(const StartInputs& inputs);

}  // namespace kelvo_agent::theater_gateway
