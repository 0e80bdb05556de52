#pragma once

// The accept loop of every TCP door: each connection on a strand of its own and on a seat of the
// door's socket budget, taken before the accept, so that a door with no room left stops
// accepting and the kernel's backlog holds the rest; a passing shortage waited out and reported
// once, and the loop over at the door's stop or when its listener closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "agent/base/door_sockets.hpp"
#include "agent/control/accept_retry.hpp"

namespace kelvo_agent::control {

// Carries its seat: the seat comes back when the socket goes.
using AcceptedSocket = std::shared_ptr<boost::asio::ip::tcp::socket>;

// `serve` takes each accepted connection (its permit, its task) and returns at once.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                AcceptStarvation& starvation,
                                                kelvo_agent::DoorSockets& sockets,
                                                std::function<bool()> stopping,
                                                std::function<void(AcceptedSocket)> serve);

}  // namespace kelvo_agent::control
