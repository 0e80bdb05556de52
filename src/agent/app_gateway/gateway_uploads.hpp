#pragma once

// The raw-byte routes: an app puts a module or an input artifact on the hub and learns the digest
// by which it names the bytes later. Internal to the gateway.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/doors/doors.hpp"

namespace kelvo_agent::consume {
class CoreRefusal;
}  // namespace kelvo_agent::consume

namespace kelvo_agent::app_gateway {

enum class Upload : std::uint8_t { Module, Artifact };

// Authorizes for "jobs" before a byte of the body is read, then reads it under the kind's cap.
boost::asio::awaitable<Answer> authed_byte_route(const RequestHead& head, BodySource& body,
                                                 const daemon::AppGatewayContext& context,
                                                 Upload kind);

// A consumption refusal as the gateway answers it.
Refusal refusal_http(const consume::CoreRefusal& refused);

}  // namespace kelvo_agent::app_gateway
