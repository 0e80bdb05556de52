#pragma once

// Every socket a door holds counts against one budget of that door: the places of connections at
// work, and the sockets that close without one (refused, taken over, or lingering so that their
// client reads the answer before the close). A door that finds no room stops accepting, and the
// kernel's backlog holds the rest.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "agent/base/door_seats.hpp"
#include "agent/base/notifier.hpp"

namespace kelvo_agent {

// The descriptors one door may hold, shared by every binding of it: a door bound again while
// its earlier binding's connections still run counts both against one part.
class DescriptorShare {
 public:
  explicit DescriptorShare(std::size_t most) : most_(most) {}

  bool take();
  void give_back();
  std::size_t held() const { return held_.load(); }
  std::size_t most() const { return most_; }
  Notifier& freed() { return freed_; }

 private:
  std::size_t most_;
  std::atomic<std::size_t> held_{0};
  Notifier freed_;
};

class DoorSockets : public std::enable_shared_from_this<DoorSockets> {
 public:
  using Sizes = DoorSizes;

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
  const Sizes& sizes() const { return sizes_; }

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

// The sockets of a door as the plan sizes them, on its part of the share; with its usual sizes
// and no share when there is no plan or it names no such door.
std::shared_ptr<DoorSockets> door_sockets(const DoorSeats* plan, const DoorClaim& claim);

}  // namespace kelvo_agent
