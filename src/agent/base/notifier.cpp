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

void Notifier::notify_all() {
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& [id, waiter] : woken) waiter();
}

void Notifier::notify_one() {
  Waiter woken;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    auto first = waiters_.begin();
    woken = std::move(first->second);
    waiters_.erase(first);
  }
  woken();
}

bool Notifier::take_permit() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

}  // namespace kelvo_agent
