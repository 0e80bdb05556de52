#pragma once

// The engine door: a loopback HTTP/1.1 server that answers Ollama's, LM Studio's and OpenAI's
// routes from the pool. One request per connection, at most 32 connections per port, the
// gateway's time limits on every read and write.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent/host/shared_policy.hpp"

namespace kelvo_agent::engine_server {

inline constexpr std::size_t kDoorPermits = 32;

// What the door on `port` asks of the daemon's descriptors: each port has a part of its own.
kelvo_agent::DoorClaim seat_claim(std::uint16_t port);

// The per-request grant: none when the owner's policy opens the door now.
std::optional<app_gateway::Refusal> engine_door_granted(const contribution::PolicyReading& policy);

// Only the loopback names of this port may be the Host, and only a loopback page the Origin:
// a web page the owner visits can neither post here nor read an answer after rebinding a name.
std::optional<app_gateway::Refusal> caller_refusal(const app_gateway::RequestHead& head,
                                                   std::uint16_t port);

void serve_engine_door(boost::asio::io_context& io, daemon::LoopbackListener listener,
                       daemon::EngineDoorContext context, std::shared_ptr<daemon::DoorStop> stop,
                       app_gateway::GatewayLimits limits = {});

}  // namespace kelvo_agent::engine_server
