#pragma once

// The accept loop of every TCP door: each connection on a strand of its own, a passing shortage
// waited out and reported once, and the loop over at the door's stop or when its listener closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "agent/control/accept_retry.hpp"

namespace kelvo_agent::control {

using AcceptedSocket = std::shared_ptr<boost::asio::ip::tcp::socket>;

// `serve` takes each accepted connection (its permit, its task) and returns at once.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                AcceptStarvation& starvation,
                                                std::function<bool()> stopping,
                                                std::function<void(AcceptedSocket)> serve);

}  // namespace kelvo_agent::control
