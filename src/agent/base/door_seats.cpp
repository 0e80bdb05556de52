#include "agent/base/door_seats.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "agent/base/door_sockets.hpp"
#include "support/process_start.hpp"

namespace kelvo_agent {

namespace {

// A place and a seat beyond it: the least with which a newcomer can be accepted while every
// place is held.
constexpr std::uint64_t kLeastSeats = 2;

// Sizes of `seats` seats in the proportions of `usual`, with at least one place and one seat to
// spare for a newcomer.
DoorSizes fitted(const DoorSizes& usual, std::uint64_t seats) {
  const std::uint64_t most = usual.places + usual.closing;
  if (seats >= most && usual.closing > 0) return usual;
  seats = std::max<std::uint64_t>(seats, kLeastSeats);
  const std::uint64_t places = std::clamp<std::uint64_t>(seats * usual.places / most, 1, seats - 1);
  const std::uint64_t closing = seats - places;
  const std::uint64_t lingering =
      usual.closing == 0 ? 0 : closing * usual.lingering / usual.closing;
  return {.places = static_cast<std::size_t>(places),
          .closing = static_cast<std::size_t>(closing),
          .lingering = static_cast<std::size_t>(lingering)};
}

std::uint64_t seats_of(const DoorClaim& claim) {
  return std::max<std::uint64_t>(claim.usual.places + claim.usual.closing, kLeastSeats);
}

DoorSeats::Part part_of(const DoorClaim& claim, std::uint64_t seats) {
  auto sizes = fitted(claim.usual, seats);
  return {.door = claim.door,
          .sizes = sizes,
          .usual = claim.usual,
          .share = std::make_shared<DescriptorShare>(sizes.places + sizes.closing)};
}

}  // namespace

std::uint64_t DoorSeats::owner_part_of(std::uint64_t soft_limit, const DoorClaim& owner) {
  return std::min<std::uint64_t>(soft_limit / 4, seats_of(owner));
}

std::shared_ptr<const DoorSeats> DoorSeats::plan(std::uint64_t soft_limit, const DoorClaim& owner,
                                                 std::span<const DoorClaim> doors) {
  std::vector<Part> parts;
  parts.reserve(doors.size() + 1);
  const std::uint64_t owners = owner_part_of(soft_limit, owner);
  parts.push_back(part_of(owner, owners));
  // The rest of the share goes to the other doors in the proportions of their usual sizes, each
  // first given the least a door needs to take over a silent place.
  const std::uint64_t rest = share_of(soft_limit) - owners;
  std::uint64_t wanted = 0;
  for (const auto& door : doors) wanted += seats_of(door);
  const std::uint64_t floor = kLeastSeats * doors.size();
  for (const auto& door : doors) {
    std::uint64_t seats = seats_of(door);
    if (rest < wanted) {
      seats = kLeastSeats;
      // Both below the usual sum here, so the product stays small.
      if (rest > floor) seats += (rest - floor) * (seats_of(door) - kLeastSeats) / (wanted - floor);
    }
    parts.push_back(part_of(door, seats));
  }
  return std::shared_ptr<const DoorSeats>(new DoorSeats(soft_limit, std::move(parts)));
}

std::shared_ptr<const DoorSeats> DoorSeats::raised_for_process(const DoorClaim& owner,
                                                               std::span<const DoorClaim> doors) {
  // Children get the limit from before the raise back.
  const rlim_t raised = kelvo_support::process_start::raise_descriptor_limit();
  // Unreadable, the limit is taken at the least any Linux gives a process.
  return plan(raised == 0 ? 1024 : raised, owner, doors);
}

const DoorSeats::Part* DoorSeats::part(std::string_view door) const {
  const auto found = std::ranges::find(parts_, door, &Part::door);
  return found == parts_.end() ? nullptr : &*found;
}

std::vector<const DoorSeats::Part*> DoorSeats::short_parts() const {
  std::vector<const Part*> short_ones;
  for (const auto& part : parts_) {
    if (part.sizes.places < part.usual.places) short_ones.push_back(&part);
  }
  return short_ones;
}

}  // namespace kelvo_agent
