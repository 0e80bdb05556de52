#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kelvo_agent {

// Wakes waiters. A notify_one given while nobody waits is kept as one permit for the next taker.
class Notifier {
 public:
  using Waiter = std::function<void()>;

  // One-shot: the waiter runs at most once, on the notifying thread, under the notifier's lock,
  // so it must not call back into this notifier; it should only post or flag.
  std::uint64_t add_waiter(Waiter waiter);
  // Once this returns, the waiter neither runs nor holds its captures any more.
  void remove_waiter(std::uint64_t id);
  void notify_all();
  void notify_one();
  bool take_permit();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Waiter> waiters_;
  std::uint64_t next_id_ = 1;
  bool permit_ = false;
};

// The daemon's stop: a flag that is read before every wait, and the notifier that ends waits.
struct StopSignal {
  std::atomic<bool> stopping{false};
  Notifier notifier;
};

}  // namespace kelvo_agent
