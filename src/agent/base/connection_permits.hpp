#pragma once

// A door's fixed pool of connection permits. When every permit is held, a newcomer takes the
// permit of the connection that has waited longest without a whole request head, or whose body
// comes too slowly, so clients that open connections and send little cannot shut a door to
// clients that speak. A newcomer whose whole head has already arrived when it is accepted is at
// work from the start: under a crowd that reconnects as fast as it is cut, nobody takes its place
// in the moment before the door reads what it sent.

#include <sys/socket.h>

#include <algorithm>
#include <array>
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
#include <string_view>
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

    // The connection is at work (its head has arrived, or its body): nobody takes this permit
    // from now on. False when a newcomer claimed it first: the permit is the newcomer's, whose
    // `evict` of this connection is on its way, and the connection must give way, not work.
    [[nodiscard]] bool head_complete() const { return pool_ && pool_->settle(id_); }
    // The connection's body comes too slowly: a newcomer may take this permit, as a headless
    // one's.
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

  // Whether a newcomer's whole head was there when it came.
  enum class Arrival { Unread, Whole };

  // Held through a shared pointer only. Within `grace` of its coming, a newcomer still waiting for
  // its head is taken over only by one whose head has arrived whole.
  explicit ConnectionPermits(std::size_t capacity,
                             std::chrono::milliseconds grace = std::chrono::milliseconds::zero())
      : capacity_(capacity), grace_(grace) {}

  // A free permit, or the permit of the connection that has waited longest without a whole head
  // or lagged longest in its body, whose `evict` is then called to end it (outside the pool's
  // lock). None when every holder is at work, or in its grace for a newcomer whose head is not
  // yet whole. `evict` belongs to the new permit, for a later newcomer to call; a newcomer whose
  // head arrived whole is at work at once, and has it called only if its body lags.
  std::optional<Permit> take(std::function<void()> evict, Arrival arrival = Arrival::Unread) {
    std::function<void()> victim;
    std::optional<Permit> taken;
    const auto now = std::chrono::steady_clock::now();
    {
      const std::lock_guard held(mutex_);
      if (in_use_ < capacity_) {
        ++in_use_;
      } else if (!waiting_.empty() &&
                 (arrival == Arrival::Whole || waiting_.front().since + grace_ <= now)) {
        const auto oldest = waiting_.front().id;
        waiting_.pop_front();
        victim = std::move(evicts_[oldest]);
        evicts_.erase(oldest);
        given_away_.insert(oldest);
      } else {
        return std::nullopt;
      }
      const std::uint64_t id = next_id_++;
      evicts_.emplace(id, std::move(evict));
      if (arrival == Arrival::Unread) waiting_.push_back({id, now});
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
  // Under the one lock a take-over claims under, so of a claim and a settle exactly one wins.
  struct Waiting {
    std::uint64_t id;
    std::chrono::steady_clock::time_point since;
  };

  void forget(std::uint64_t id) {
    waiting_.remove_if([id](const Waiting& waiting) { return waiting.id == id; });
  }

  bool settle(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    if (given_away_.contains(id)) return false;
    forget(id);
    return true;
  }

  void unsettle(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    // A permit already taken over has no evict left; one already waiting keeps its place.
    if (!evicts_.contains(id)) return;
    for (const auto& waiting : waiting_) {
      if (waiting.id == id) return;
    }
    // A lagging body has had its grace.
    waiting_.push_back({id, std::chrono::steady_clock::time_point::min()});
  }

  void give_back(std::uint64_t id) {
    const std::lock_guard held(mutex_);
    forget(id);
    evicts_.erase(id);
    // A permit taken over by a newcomer is counted once, by the newcomer.
    if (given_away_.erase(id) != 0) return;
    --in_use_;
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::chrono::milliseconds grace_;
  std::size_t in_use_ = 0;
  std::uint64_t next_id_ = 0;
  // Ids that may be taken over, oldest first.
  std::list<Waiting> waiting_;
  // The evict of every permit still held by its own connection.
  std::map<std::uint64_t, std::function<void()>> evicts_;
  std::set<std::uint64_t> given_away_;
};

// Lives while a connection reads its body (or, on the control socket, its line). The body keeps
// its permit while it comes at a rate: in every period of `grace`, at least `rate` × `grace` of
// it arrives, or all that was left. A body slower than that, however steady, may lose its permit
// to a newcomer as a silent connection does, until it meets the rate again. A connection that
// never tells of progress counts as silent after its first period. `executor` is the
// connection's strand, on which `progress` runs too; the permit outlives it.
class BodyStall {
 public:
  // Bytes a second a body must keep up to hold its permit while others wait.
  static constexpr std::uint64_t kBodyRate = 256 * 1024;
  static constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

  template <class Executor>
  BodyStall(const Executor& executor, const ConnectionPermits::Permit& permit,
            std::chrono::milliseconds grace, std::uint64_t owed = kUnknownLength,
            std::uint64_t rate = kBodyRate)
      : timer_(std::make_shared<boost::asio::steady_timer>(executor)),
        state_(std::make_shared<State>(State{.permit = &permit,
                                             .grace = grace,
                                             .per_period = per_period(rate, grace),
                                             .owed = owed,
                                             .owed_at_start = owed})) {
    watch(timer_, state_);
  }
  BodyStall(const BodyStall&) = delete;
  BodyStall& operator=(const BodyStall&) = delete;
  // Settles the permit, if it is still the connection's: the connection asks its permit whether
  // it is once the body is in.
  ~BodyStall() {
    state_->reading = false;
    timer_->cancel();
    (void)state_->permit->head_complete();
  }

  // `bytes` of the body have come.
  void progress(std::uint64_t bytes) {
    auto& state = *state_;
    state.owed -= std::min(state.owed, bytes);
    state.arrived += bytes;
    if (!state.stalled || state.arrived < state.needed()) return;
    // Back at the rate: the permit is the connection's again, and a new period starts now;
    // unless a newcomer took it meanwhile, whose eviction ends the connection.
    if (!state.permit->head_complete()) return;
    state.stalled = false;
    state.restart(std::chrono::steady_clock::now());
    watch(timer_, state_);
  }

 private:
  struct State {
    const ConnectionPermits::Permit* permit;
    std::chrono::milliseconds grace;
    std::uint64_t per_period;
    std::uint64_t owed;
    // What was left when the period began, and what has come since.
    std::uint64_t owed_at_start;
    std::uint64_t arrived = 0;
    std::chrono::steady_clock::time_point period_start = std::chrono::steady_clock::now();
    std::uint64_t generation = 0;
    bool reading = true;
    bool stalled = false;

    std::uint64_t needed() const { return std::min(per_period, owed_at_start); }
    void restart(std::chrono::steady_clock::time_point at) {
      period_start = at;
      owed_at_start = owed;
      arrived = 0;
    }
  };

  static std::uint64_t per_period(std::uint64_t rate, std::chrono::milliseconds grace) {
    const auto milliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(grace.count(), 1));
    return std::max<std::uint64_t>(1, rate * milliseconds / 1000);
  }

  // One wait at a time, to the end of the current period; a later `watch` makes any earlier wait
  // stale.
  static void watch(const std::shared_ptr<boost::asio::steady_timer>& timer,
                    const std::shared_ptr<State>& state) {
    const auto generation = ++state->generation;
    timer->expires_at(state->period_start + state->grace);
    timer->async_wait([timer, state, generation](const boost::system::error_code& error) {
      if (error || !state->reading || generation != state->generation) return;
      if (state->arrived < state->needed() && !state->stalled) {
        state->stalled = true;
        state->permit->stalled();
      }
      state->restart(state->period_start + state->grace);
      watch(timer, state);
    });
  }

  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<State> state_;
};

// Whether what a newcomer on `fd` has sent so far holds `end` within its first `most` bytes: a
// look at what is there, which leaves it to be read.
inline ConnectionPermits::Arrival arrival_on(int fd, std::string_view end, std::size_t most) {
  std::array<char, 16384> seen{};
  const auto got = ::recv(fd, seen.data(), std::min(most, seen.size()), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return ConnectionPermits::Arrival::Unread;
  const std::string_view sent(seen.data(), static_cast<std::size_t>(got));
  return sent.find(end) != std::string_view::npos ? ConnectionPermits::Arrival::Whole
                                                  : ConnectionPermits::Arrival::Unread;
}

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
