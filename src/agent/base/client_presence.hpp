#pragma once

// Whether the client of one door connection is still there, and the race of a request's waits
// against its leaving: once it has gone, nobody reads the answer, so no further hub read is made
// and the connection's permit comes back.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/base/notifier.hpp"

namespace kelvo_agent {

class ClientPresence {
 public:
  void leave();
  bool gone() const { return gone_.load(); }
  kelvo_agent::Notifier& changed() const { return changed_; }

 private:
  std::atomic<bool> gone_ = false;
  mutable kelvo_agent::Notifier changed_;
};

// Completes once the client has gone.
boost::asio::awaitable<void> client_left(std::shared_ptr<const ClientPresence> client);

// Runs `step` unless the client leaves first; false when it left, and the step was dropped with
// any transfer it had in flight (a read still queued for a connection never reaches the hub).
// Without a client to watch the step runs to its end. Must run on a strand, as the step does.
boost::asio::awaitable<bool> while_present(boost::asio::awaitable<void> step,
                                           std::shared_ptr<const ClientPresence> client);

}  // namespace kelvo_agent
