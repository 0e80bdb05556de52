#pragma once

// A door's fixed pool of connection permits. When every permit is held, a newcomer takes the
// permit of the connection that has waited longest without a whole request head, or whose body
// has stopped arriving, so clients that open connections and send little cannot shut a door to
// clients that speak.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace kelvo_agent {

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

    // The connection is at work (its head has arrived, or its body): nobody takes this permit.
    void head_complete() const {
      if (pool_) pool_->settle(id_);
    }
    // The connection lags in its body: a newcomer may take this permit, as a headless one's.
    void stalled() const {
      if (pool_) pool_->unsettle(id_);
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

  // A free permit, or the permit of the connection that has waited longest without a whole head
  // or lagged longest in its body, whose `evict` is then called to end it (outside the pool's
  // lock). None when every holder is at work. `evict` belongs to the new permit, for a later
  // newcomer to call.
  std::optional<Permit> take(std::function<void()> evict) {
    std::function<void()> victim;
    std::optional<Permit> taken;
    {
      const std::lock_guard held(mutex_);
      if (in_use_ < capacity_) {
        ++in_use_;
      } else if (!waiting_.empty()) {
        const auto oldest = waiting_.front();
        waiting_.pop_front();
        victim = std::move(evicts_[oldest]);
        evicts_.erase(oldest);
        given_away_.insert(oldest);
      } else {
        return std::nullopt;
      }
      const std::uint64_t id = next_id_++;
      evicts_.emplace(id, std::move(evict));
      waiting_.push_back(id);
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
  void settle(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    waiting_.remove(id);
  }

  void unsettle(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    // A permit already taken over has no evict left; one already waiting keeps its place.
    if (!evicts_.contains(id)) return;
    for (const auto waiting : waiting_) {
      if (waiting == id) return;
    }
    waiting_.push_back(id);
  }

  void give_back(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    waiting_.remove(id);
    evicts_.erase(id);
    // A permit taken over by a newcomer is counted once, by the newcomer.
    if (given_away_.erase(id) != 0) return;
    --in_use_;
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::uint64_t next_id_ = 0;
  // Ids that may be taken over, oldest first.
  std::list<std::uint64_t> waiting_;
  // The evict of every permit still held by its own connection.
  std::map<std::uint64_t, std::function<void()>> evicts_;
  std::set<std::uint64_t> given_away_;
};

// Lives while a connection reads its body (or, on the control socket, its line): once no byte of it
// has come for `grace`, a newcomer may take the connection's permit; the next byte, or the end,
// makes the permit the connection's again. A body that keeps arriving, however long it is, keeps
// its permit. `executor` is the connection's strand, on which `progress` runs too; the permit
// outlives it.
class BodyStall {
 public:
  template <class Executor>
  BodyStall(const Executor& executor, const ConnectionPermits::Permit& permit,
            std::chrono::milliseconds grace)
      : timer_(std::make_shared<boost::asio::steady_timer>(executor)),
        state_(std::make_shared<State>(State{.permit = &permit, .grace = grace})) {
    watch(timer_, state_);
  }
  BodyStall(const BodyStall&) = delete;
  BodyStall& operator=(const BodyStall&) = delete;
  ~BodyStall() {
    state_->reading = false;
    timer_->cancel();
    state_->permit->head_complete();
  }

  // Bytes of the body have come.
  void progress() {
    state_->last_byte = std::chrono::steady_clock::now();
    if (!state_->stalled) return;
    state_->stalled = false;
    state_->permit->head_complete();
    watch(timer_, state_);
  }

 private:
  struct State {
    const ConnectionPermits::Permit* permit;
    std::chrono::milliseconds grace;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool reading = true;
    bool stalled = false;
  };

  // One wait at a time: a wait that finds a byte came meanwhile waits again from that byte on;
  // one that finds none gives the permit up and ends, until `progress` starts the next.
  static void watch(const std::shared_ptr<boost::asio::steady_timer>& timer,
                    const std::shared_ptr<State>& state) {
    timer->expires_at(state->last_byte + state->grace);
    timer->async_wait([timer, state](const boost::system::error_code& error) {
      if (error || !state->reading) return;
      if (std::chrono::steady_clock::now() - state->last_byte < state->grace) {
        watch(timer, state);
        return;
      }
      state->stalled = true;
      state->permit->stalled();
    });
  }

  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<State> state_;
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

}  // namespace kelvo_agent
