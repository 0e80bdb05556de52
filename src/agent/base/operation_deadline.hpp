#pragma once

// A limit on one operation of a door connection (a read or a write on its socket): when it
// passes first, a read is cancelled, so that a refusal can still be written, and a write's socket
// is closed. Every door arms one per connection, or per operation.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvo_agent {

class OperationDeadline {
 public:
  // The timer runs on the socket's executor, the connection's strand, so its handler never races
  // the operations it limits. The socket outlives the deadline.
  explicit OperationDeadline(boost::asio::ip::tcp::socket& socket);
  OperationDeadline(const OperationDeadline&) = delete;
  OperationDeadline& operator=(const OperationDeadline&) = delete;
  ~OperationDeadline();

  // Replaces the previous limit. A handler of an earlier limit that had already fired, and waits
  // its turn on the strand, finds itself stale and leaves the new operation alone.
  void arm(std::chrono::steady_clock::time_point at, bool reading);
  void arm(std::chrono::milliseconds limit, bool reading);
  // No limit until the next arm; true when the current one had passed.
  bool disarm();
  // The current limit has passed: a read started after its cancel had nothing to cancel must
  // not wait on.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    std::uint64_t arming = 0;
    bool expired = false;
  };

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvo_agent
