#pragma once

// The daemon's plan of its doors' descriptors, made once at start for every door it may bind.

#include <memory>

#include "agent/base/daemon_receipt.hpp"
#include "agent/base/door_seats.hpp"

namespace kelvo_agent::daemon {

// Raises the soft descriptor limit to the hard one and gives each door its part of it.
std::shared_ptr<const DoorSeats> plan_door_seats();

// Says which doors the limit leaves fewer places than usual, when it leaves any.
void tell_door_seats(const DoorSeats& plan, const EventSink& events);

}  // namespace kelvo_agent::daemon
