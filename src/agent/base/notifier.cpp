#include "agent/base/notifier.hpp"

#include <utility>

namespace kelvo_agent {

std::uint64_t Notifier::add_waiter(Waiter waiter) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  waiters_.emplace(id, std::move(waiter));
  return id;
}

void Notifier::remove_waiter(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

// Waiters run, and are destroyed, under the lock: once remove_waiter returns, no waiter of that
// id is running or holds what it captured, so its owner may end the io objects it captured (a
// timer destroyed on the notifying thread after its io_context had gone was a use after free).
void Notifier::notify_all() {
  std::lock_guard lock(mutex_);
  std::map<std::uint64_t, Waiter> woken;
  woken.swap(waiters_);
  for (auto& [id, waiter] : woken) waiter();
}

void Notifier::notify_one() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  const auto first = waiters_.begin();
  const Waiter woken = std::move(first->second);
  waiters_.erase(first);
  woken();
}

bool Notifier::take_permit() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

}  // namespace kelvo_agent
