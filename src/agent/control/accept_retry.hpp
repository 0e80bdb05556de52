#pragma once

// What every listener of the daemon does when an accept fails: a passing shortage (descriptors,
// memory, a peer that gave up) is waited out with a short pause, and reported once while it lasts.

#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo_agent::control {

class ControlState;

inline constexpr std::chrono::milliseconds kAcceptRetry{100};

// Worth a retry: the peer gave up, or the process ran short of descriptors or memory for a moment.
inline bool transient_accept_error(const boost::system::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EAGAIN:
      return error.category() == boost::system::system_category();
    default:
      return false;
  }
}

// One "accept-starved" event per shortage: the first failure reports it, an accepted connection
// ends it.
class AcceptStarvation {
 public:
  using Emit = std::function<void(std::string_view event, const boost::json::object& fields)>;

  AcceptStarvation(std::string door, std::uint16_t port, Emit emit)
      : door_(std::move(door)), port_(port), emit_(std::move(emit)) {}

  void failed(const boost::system::error_code& error) {
    if (starved_) return;
    starved_ = true;
    if (!emit_) return;
    boost::json::object fields{{"door", door_}, {"error", error.message()}};
    // The control socket has a path, not a port.
    if (port_ != 0) fields["port"] = port_;
    emit_("accept-starved", fields);
  }
  void accepted() { starved_ = false; }

 private:
  std::string door_;
  std::uint16_t port_;
  Emit emit_;
  bool starved_ = false;
};

// Event lines on standard output, kept in the state's ring of receipts while it lives, as the
// control server writes its own.
AcceptStarvation::Emit event_lines(std::weak_ptr<ControlState> state);

}  // namespace kelvo_agent::control
