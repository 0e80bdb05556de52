#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/base/client_presence.hpp"
#include "agent/control/control.hpp"

namespace kelvo_agent::daemon {

// Why the daemon drains; the local doors read it to refuse new work while it lasts.
enum class DrainCause : std::uint8_t { Stopping, Restarting };

std::string_view drain_cause_text(DrainCause cause);

// One optional value that the drain sends and the doors read; sending wakes every waiter.
// Sending nothing ends the doors' draining state after a failed exec.
class DrainCauseWatch {
 public:
  void send(std::optional<DrainCause> cause);
  std::optional<DrainCause> current() const;
  // Waiters may register through a shared read-only watch.
  kelvo_agent::Notifier& changed() const { return changed_; }

 private:
  mutable std::mutex mutex_;
  std::optional<DrainCause> cause_;
  mutable kelvo_agent::Notifier changed_;
};

// The drain signals shared by the daemon and the doors' stream tasks, with the client of the
// connection that waits.
struct DrainSignals {
  std::shared_ptr<const DrainCauseWatch> watch;
  std::shared_ptr<std::atomic<std::uint64_t>> open_streams;
  std::shared_ptr<std::atomic<std::uint64_t>> told_streams;
  // None outside a connection.
  std::shared_ptr<const ClientPresence> client = nullptr;

  // Built from the daemon's watch with two new zero counters.
  static DrainSignals from(std::shared_ptr<const DrainCauseWatch> watch);
  // For doors served without a daemon: a watch nobody ever sends on.
  static DrainSignals never();

  std::optional<DrainCause> cause() const;
  bool client_gone() const { return client && client->gone(); }
  // The same signals, for the waits of one connection.
  DrainSignals with_client(std::shared_ptr<const ClientPresence> presence) const;
};

}  // namespace kelvo_agent::daemon
