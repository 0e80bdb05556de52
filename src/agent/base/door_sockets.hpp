#pragma once

// Every socket a door holds counts against one budget of that door: the places of connections at
// work, and the sockets that close without one (refused, taken over, or lingering so that their
// client reads the answer before the close). The doors together draw on the process's share of
// descriptors, the soft limit less a reserve kept for the daemon's own files. Out of that share a
// part is kept apart for the owner's control socket, which no other user can reach: the doors any
// local user reaches never take its seats. A door that finds no room stops accepting, and the
// kernel's backlog holds the rest.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "agent/base/notifier.hpp"

namespace kelvo_agent {

// What the owner's control socket can hold at once: its places and its closing sockets.
inline constexpr std::size_t kOwnerSocketSeats = 192;

// The descriptors the doors of one process may hold between them.
class DescriptorShare {
 public:
  explicit DescriptorShare(std::size_t most, std::shared_ptr<DescriptorShare> owner_part = nullptr)
      : most_(most), owner_part_(std::move(owner_part)) {}

  // The doors' part of a soft limit: half of it; the other half is the daemon's own.
  static std::size_t share_of(std::uint64_t soft_limit) {
    return static_cast<std::size_t>(soft_limit / 2);
  }
  // Of that half, the owner's part: a quarter of the limit, and never more than the control
  // socket can hold.
  static std::size_t owner_part_of(std::uint64_t soft_limit);
  // The share the doors reached over TCP draw on under a soft limit, with the owner's part kept
  // apart from it.
  static std::shared_ptr<DescriptorShare> for_limit(std::uint64_t soft_limit);
  // Raises the soft descriptor limit to the hard one and gives the doors their part of it.
  static std::shared_ptr<DescriptorShare> raised_for_process();

  // The part only the owner's control socket draws on; none when none was kept apart.
  const std::shared_ptr<DescriptorShare>& owner_part() const { return owner_part_; }

  bool take();
  void give_back();
  std::size_t held() const { return held_.load(); }
  std::size_t most() const { return most_; }
  Notifier& freed() { return freed_; }

 private:
  std::size_t most_;
  std::shared_ptr<DescriptorShare> owner_part_;
  std::atomic<std::size_t> held_{0};
  Notifier freed_;
};

class DoorSockets : public std::enable_shared_from_this<DoorSockets> {
 public:
  struct Sizes {
    // Connections at work.
    std::size_t places;
    // Sockets without a place: refused, taken over, lingering before their close.
    std::size_t closing;
    // How many of those may linger at once; past it a socket is closed at once.
    std::size_t lingering;
  };

  // One socket of the door, given back when it goes.
  class Seat {
   public:
    Seat(Seat&& other) noexcept : door_(std::move(other.door_)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        if (door_) door_->give_back();
        door_ = std::move(other.door_);
      }
      return *this;
    }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() {
      if (door_) door_->give_back();
    }

   private:
    friend class DoorSockets;
    explicit Seat(std::shared_ptr<DoorSockets> door) : door_(std::move(door)) {}
    std::shared_ptr<DoorSockets> door_;
  };

  // The right of one closing socket to linger.
  class Linger {
   public:
    Linger(Linger&& other) noexcept : door_(std::move(other.door_)) {}
    Linger& operator=(Linger&& other) noexcept {
      if (this != &other) {
        if (door_) door_->lingering_.fetch_sub(1);
        door_ = std::move(other.door_);
      }
      return *this;
    }
    Linger(const Linger&) = delete;
    Linger& operator=(const Linger&) = delete;
    ~Linger() {
      if (door_) door_->lingering_.fetch_sub(1);
    }

   private:
    friend class DoorSockets;
    explicit Linger(std::shared_ptr<DoorSockets> door) : door_(std::move(door)) {}
    std::shared_ptr<DoorSockets> door_;
  };

  // Held through a shared pointer only. Without a share the door counts against nothing else.
  DoorSockets(Sizes sizes, std::shared_ptr<DescriptorShare> share)
      : sizes_(sizes), share_(std::move(share)) {}

  // A seat for the next socket, taken before it is accepted; none while the door, or the doors
  // together, hold all they may.
  std::optional<Seat> seat();
  std::optional<Linger> linger();
  // Completes once a seat has come back, here or to the share, or after `at_most`.
  boost::asio::awaitable<void> room(std::chrono::milliseconds at_most);

  std::size_t held() const { return held_.load(); }
  std::size_t most() const { return sizes_.places + sizes_.closing; }

 private:
  void give_back();

  Sizes sizes_;
  std::shared_ptr<DescriptorShare> share_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> lingering_{0};
  Notifier freed_;
};

// A socket that carries its seat: the seat comes back when the last holder lets the socket go,
// which closes it.
template <class Socket>
std::shared_ptr<Socket> seated(Socket socket, DoorSockets::Seat seat) {
  struct Held {
    DoorSockets::Seat seat;  // destroyed after the socket
    Socket socket;
  };
  auto held = std::make_shared<Held>(Held{std::move(seat), std::move(socket)});
  return std::shared_ptr<Socket>(held, &held->socket);
}

}  // namespace kelvo_agent
