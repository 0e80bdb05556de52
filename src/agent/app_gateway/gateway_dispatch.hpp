#pragma once

// The router of the gateway, behind the connection task. Internal to the gateway.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "agent/doors/doors.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

using BodyRead = std::variant<std::string, Refusal>;

// The rest of the connection, read only when a route asks for its body.
class BodySource {
 public:
  using Piece = std::function<void(std::span<const std::uint8_t>)>;

  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> read(std::optional<std::uint64_t> content_length,
                                                std::uint64_t cap) = 0;
  // The body under the same rules, handed to `piece` a part at a time as it arrives, so that
  // a large body is never held whole; this default reads it whole first.
  virtual boost::asio::awaitable<std::optional<Refusal>> read_pieces(
      std::optional<std::uint64_t> content_length, std::uint64_t cap, const Piece& piece);
};

boost::asio::awaitable<Answer> dispatch(const RequestHead& head, BodySource& body,
                                        const daemon::AppGatewayContext& context);

}  // namespace kelvo_agent::app_gateway
