#pragma once

// The router of the gateway, behind the connection task. Internal to the gateway.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/app_gateway/gateway_http.hpp"
#include "agent/daemon/doors.hpp"

namespace kelvo_agent::app_gateway {

using BodyRead = std::variant<std::string, Refusal>;

// The rest of the connection, read only when a route asks for its body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> read(std::optional<std::uint64_t> content_length,
                                                std::uint64_t cap) = 0;
};

boost::asio::awaitable<Answer> dispatch(const RequestHead& head, BodySource& body,
                                        const daemon::AppGatewayContext& context);

}  // namespace kelvo_agent::app_gateway
