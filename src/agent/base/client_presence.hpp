#pragma once

// Whether the client of one door connection is still there, and the race of a request's waits
// against its leaving: once it has gone, nobody reads the answer, so no further hub read is made
// and the connection's permit comes back.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "agent/base/drain_cause.hpp"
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

// What ended a door's wait before its step did.
enum class WaitCut : std::uint8_t { ClientLeft, Draining };

// Runs `step` unless the client leaves or the daemon's drain begins first: what came first, or
// none when the step ended, and the step was dropped with any transfer it had in flight. A
// missing client or watch is never waited for. Must run on a strand, as the step does.
boost::asio::awaitable<std::optional<WaitCut>> unless_cut(
    boost::asio::awaitable<void> step, std::shared_ptr<const ClientPresence> client,
    std::shared_ptr<const DrainCauseWatch> drain);

}  // namespace kelvo_agent
