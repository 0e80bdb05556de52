#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/base/client_presence.hpp"
#include "agent/base/drain_cause.hpp"
#include "agent/control/control.hpp"

namespace kelvo_agent::daemon {

using kelvo_agent::drain_cause_text;
using kelvo_agent::DrainCause;
using kelvo_agent::DrainCauseWatch;

// The drain signals shared by the daemon and the doors' stream tasks, with the client of the
// connection that waits.
struct DrainSignals {
  std::shared_ptr<const DrainCauseWatch> watch;
  std::shared_ptr<std::atomic<std::uint64_t>> open_streams;
  std::shared_ptr<std::atomic<std::uint64_t>> told_streams;
  // Door requests from their whole head until their answer is written or hands over to a stream.
  std::shared_ptr<std::atomic<std::uint64_t>> open_requests;
  // None outside a connection.
  std::shared_ptr<const ClientPresence> client = nullptr;

  // Built from the daemon's watch with new zero counters.
  static DrainSignals from(std::shared_ptr<const DrainCauseWatch> watch);
  // For doors served without a daemon: a watch nobody ever sends on.
  static DrainSignals never();

  std::optional<DrainCause> cause() const;
  bool client_gone() const { return client && client->gone(); }
  // The same signals, for the waits of one connection.
  DrainSignals with_client(std::shared_ptr<const ClientPresence> presence) const;
};

// Counts one thing in progress (a stream, a request) while it lives, however it ends.
class InProgress {
 public:
  explicit InProgress(std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : counter_(std::move(counter)) {
    if (counter_) counter_->fetch_add(1);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  ~InProgress() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace kelvo_agent::daemon
