#pragma once

// Why the daemon drains, as the drain sends it and every door wait reads it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/notifier.hpp"

namespace kelvo_agent {

// Why the daemon drains; the local doors read it to end their waits and refuse new work.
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

// What a door tells a client whose run it cannot look up later: the run may go on, but only a
// new request, once the daemon is back, gives an answer.
std::string unresumable_drain_message(std::string_view cause_word);

}  // namespace kelvo_agent
