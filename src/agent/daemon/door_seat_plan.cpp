#include "agent/daemon/door_seat_plan.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/control/control.hpp"
#include "agent/doors/doors.hpp"
#include "agent/engine_server/engine_door_server.hpp"
#include "agent/sealed_webdav/sealed_webdav.hpp"
#include "agent/theater/viewer_gateway.hpp"

namespace kelvo_agent::daemon {

std::shared_ptr<const DoorSeats> plan_door_seats() {
  // Every engine door port the policy can turn on has its part, whether it is on now or not, so
  // a policy changed at run time never finds a door without room.
  std::vector<DoorClaim> doors{app_gateway::seat_claim()};
  for (const auto port : kEngineDoorPorts) doors.push_back(engine_server::seat_claim(port));
  doors.push_back(theater_gateway::seat_claim());
  doors.push_back(sealed_webdav::seat_claim());
  return DoorSeats::raised_for_process(control::control_seat_claim(), doors);
}

void tell_door_seats(const DoorSeats& plan, const EventSink& events) {
  const auto short_parts = plan.short_parts();
  if (short_parts.empty()) return;
  boost::json::array doors;
  for (const auto* part : short_parts) {
    doors.push_back(boost::json::object{
        {"door", part->door}, {"places", part->sizes.places}, {"usualPlaces", part->usual.places}});
  }
  events("door-places-reduced", {{"descriptorLimit", plan.limit()}, {"doors", std::move(doors)}});
}

}  // namespace kelvo_agent::daemon
