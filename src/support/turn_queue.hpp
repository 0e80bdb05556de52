#pragma once

// Turns at one thing of this process, served in the order they were asked for, each waiting no
// longer than its caller's patience: a late asker never overtakes one that waits already.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kelvo_support {

class TurnQueue {
 public:
  // False when `deadline` passed first; the place in the queue is given up then.
  bool take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const bool mine =
        turned_.wait_until(lock, deadline, [&] { return !held_ && waiting_.front() == ticket; });
    if (!mine) {
      std::erase(waiting_, ticket);
      lock.unlock();
      // The one behind may be first now.
      turned_.notify_all();
      return false;
    }
    waiting_.pop_front();
    held_ = true;
    return true;
  }

  void give_back() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    turned_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turned_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

}  // namespace kelvo_support
