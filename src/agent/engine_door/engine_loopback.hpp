#pragma once

// Bounded steps of a loopback exchange with an engine, shared by the inventories and the ask.
// Internal to the engine modules: it names Asio's socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/host/loopback_http.hpp"

namespace kelvo_agent::engine_door {

// Connects to 127.0.0.1:port within `limit`; the error's text ("deadline has elapsed" when the
// time ran out).
boost::asio::awaitable<std::expected<void, std::string>> connect_within(
    boost::asio::ip::tcp::socket& socket, std::uint16_t port, std::chrono::milliseconds limit);

// The exchange on an open connection within `limit`; TimeLimitReached when it ran out.
boost::asio::awaitable<std::expected<loopback_http::Answer, loopback_http::LoopbackError>>
exchange_within(boost::asio::ip::tcp::socket& socket, std::string_view head, std::string_view body,
                std::chrono::milliseconds limit);

}  // namespace kelvo_agent::engine_door
