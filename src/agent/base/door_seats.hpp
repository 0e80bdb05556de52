#pragma once

// The doors draw on the process's share of descriptors, half of the soft limit; the other half is
// the daemon's own. That share is planned once at start, a part for each door, so that no door
// can spend another's: the owner's control socket, which no other user reaches, has a part of its
// own, and each door any local user reaches has its own part of the rest. Every door has more
// seats than places, so a newcomer can always be accepted and take the place of a silent holder;
// under a limit too low for the usual places a door has fewer places, never fewer seats than that.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_agent {

class DescriptorShare;

// The sockets one door may hold.
struct DoorSizes {
  // Connections at work.
  std::size_t places;
  // Sockets without a place: refused, taken over, lingering before their close.
  std::size_t closing;
  // How many of those may linger at once; past it a socket is closed at once.
  std::size_t lingering;
};

// What a door asks of the share: its usual sizes, which it has whenever the limit has room for
// every door's.
struct DoorClaim {
  // The door as its events name it, with the port for a door that listens on several.
  std::string door;
  DoorSizes usual;
};

// The parts of the doors' share under one descriptor limit.
class DoorSeats {
 public:
  struct Part {
    std::string door;
    DoorSizes sizes;
    DoorSizes usual;
    std::shared_ptr<DescriptorShare> share;
  };

  // The doors' share of `soft_limit`: half of it; the other half is the daemon's own.
  static std::uint64_t share_of(std::uint64_t soft_limit) { return soft_limit / 2; }
  // Of that half, the owner's part: a quarter of the limit, and never more than its usual
  // sizes ask.
  static std::uint64_t owner_part_of(std::uint64_t soft_limit, const DoorClaim& owner);
  // `owner` is the control socket; `doors` are those other users reach, which split the rest.
  static std::shared_ptr<const DoorSeats> plan(std::uint64_t soft_limit, const DoorClaim& owner,
                                               std::span<const DoorClaim> doors);
  // Raises the soft descriptor limit to the hard one and plans for it.
  static std::shared_ptr<const DoorSeats> raised_for_process(const DoorClaim& owner,
                                                             std::span<const DoorClaim> doors);

  std::uint64_t limit() const { return limit_; }
  // None for a door the plan does not know.
  const Part* part(std::string_view door) const;
  const std::vector<Part>& parts() const { return parts_; }
  // The doors planned with fewer places than usual.
  std::vector<const Part*> short_parts() const;

 private:
  DoorSeats(std::uint64_t limit, std::vector<Part> parts)
      : limit_(limit), parts_(std::move(parts)) {}

  std::uint64_t limit_;
  std::vector<Part> parts_;
};

}  // namespace kelvo_agent
