#pragma once

// A door's fixed pool of connection permits. When every permit is held, a newcomer takes the
// permit of the connection that has waited longest without a whole request head, so clients that
// open connections and send nothing cannot shut a door to clients that speak.

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace kelvo_agent::app_gateway {

class ConnectionPermits : public std::enable_shared_from_this<ConnectionPermits> {
 public:
  // Given back however the connection ends.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)), id_(other.id_) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (pool_) pool_->give_back(id_);
    }

    // The whole head has arrived: from now on nobody takes this permit.
    void head_complete() const {
      if (pool_) pool_->head_complete(id_);
    }

   private:
    friend class ConnectionPermits;
    Permit(std::shared_ptr<ConnectionPermits> pool, std::uint64_t id)
        : pool_(std::move(pool)), id_(id) {}

    std::shared_ptr<ConnectionPermits> pool_;
    std::uint64_t id_;
  };

  // Held through a shared pointer only.
  explicit ConnectionPermits(std::size_t capacity) : capacity_(capacity) {}

  // A free permit, or the permit of the oldest connection still without a whole head, whose
  // `evict` is then called to end it (outside the pool's lock). None when every holder has sent
  // its head. `evict` belongs to the new permit, for a later newcomer to call.
  std::optional<Permit> take(std::function<void()> evict) {
    std::function<void()> victim;
    std::optional<Permit> taken;
    {
      const std::lock_guard held(mutex_);
      if (in_use_ < capacity_) {
        ++in_use_;
      } else if (!waiting_.empty()) {
        victim = std::move(waiting_.front().evict);
        given_away_.insert(waiting_.front().id);
        waiting_.pop_front();
      } else {
        return std::nullopt;
      }
      const std::uint64_t id = next_id_++;
      waiting_.push_back(Waiting{id, std::move(evict)});
      taken.emplace(Permit(shared_from_this(), id));
    }
    if (victim) victim();
    return taken;
  }

  std::size_t in_use() const {
    const std::lock_guard held(mutex_);
    return in_use_;
  }

 private:
  struct Waiting {
    std::uint64_t id;
    std::function<void()> evict;
  };

  void forget(std::uint64_t id) {
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
      if (at->id == id) {
        waiting_.erase(at);
        return;
      }
    }
  }

  void head_complete(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    forget(id);
  }

  void give_back(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    forget(id);
    // A permit taken over by a newcomer is counted once, by the newcomer.
    if (given_away_.erase(id) != 0) return;
    --in_use_;
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::uint64_t next_id_ = 0;
  // Oldest first.
  std::list<Waiting> waiting_;
  std::set<std::uint64_t> given_away_;
};

// The `evict` of a connection on `socket`: closed on its own executor, its pending read fails and
// the connection ends.
template <class Socket>
std::function<void()> closer_of(const std::shared_ptr<Socket>& socket) {
  return [weak = std::weak_ptr<Socket>(socket)] {
    auto held = weak.lock();
    if (!held) return;
    boost::asio::post(held->get_executor(), [held] {
      boost::system::error_code ignored;
      held->close(ignored);
    });
  };
}

}  // namespace kelvo_agent::app_gateway
