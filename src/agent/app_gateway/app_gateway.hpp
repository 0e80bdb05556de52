#pragma once

// The app gateway: local programs' HTTP door into the daemon. At most 32 connections are served
// at once, one request each; the 33rd takes the place of an idle or trickling one, or is refused
// at once. Idle, trickling or non-reading clients lose their connection (and its permit) at the
// limits below.

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/base/connection_permits.hpp"
#include "agent/base/door_seats.hpp"
#include "agent/doors/doors.hpp"

namespace kelvo_agent::app_gateway {

inline constexpr std::size_t kConnectionPermits = 32;

// What the gateway asks of the daemon's descriptors.
kelvo_agent::DoorClaim seat_claim();

struct GatewayLimits {
  // From accept to the end of the head.
  std::chrono::milliseconds head{10'000};
  // For the whole body once the route asks for it.
  std::chrono::milliseconds body{60'000};
  // A body that does not come at `body_rate` bytes a second over each period this long may lose
  // its permit to a newcomer when every permit is held.
  std::chrono::milliseconds body_stall{1'000};
  std::uint64_t body_rate = kelvo_agent::BodyStall::kBodyRate;
  // For each write of an answer.
  std::chrono::milliseconds write{30'000};
};

// Runs detached on `io` until the stop watch says true; running connections finish on their own.
void serve_app_gateway(boost::asio::io_context& io, daemon::LoopbackListener listener,
                       daemon::AppGatewayContext context, std::shared_ptr<daemon::DoorStop> stop,
                       GatewayLimits limits = {});

}  // namespace kelvo_agent::app_gateway
