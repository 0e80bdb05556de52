#pragma once

// One waiter's wake-up with a limit. A wake is kept until the waiter takes it: one given between
// registering on a notifier and waiting, from any thread, ends the wait at once instead of being
// lost. It holds with or without a strand, and across a hop to another executor in between.
//
//   Wake wake;
//   wake.watch(notifier);             // registered before the look...
//   while (!reached()) {              // ...so a change after the look is kept
//     if (!co_await wake.wait_until(deadline)) break;
//   }

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "agent/base/notifier.hpp"

namespace kelvo_agent {

class Wake {
 public:
  using Clock = std::chrono::steady_clock;

  Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  // Leaves every notifier it watches; once it returns none of them reaches this wake any more.
  ~Wake();

  // Each notification of `notifier` from now on is kept as a wake, until this wake goes. The
  // notifier must outlive it.
  void watch(Notifier& notifier);

  // Keeps a wake for the next wait. From any thread; it only flags and posts.
  void wake();
  // The same, for a callback that may outlive this wake: once the wake has gone it does nothing.
  std::function<void()> waker() const;

  // Takes the wake kept, or the next one given, or ends at `until`: true when woken. Once it
  // returns, every notifier watched is watched again, so a caller that looks after the wait
  // misses nothing. When the race it is part of is cancelled it throws `operation_aborted`, so a
  // loop around it ends with the race.
  boost::asio::awaitable<bool> wait_until(Clock::time_point until);
  boost::asio::awaitable<bool> wait_for(Clock::duration length);
  // Without a limit.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  struct Watched {
    Notifier* notifier;
    std::uint64_t waiter;
  };

  void arm(Watched& watched);
  void rearm();

  std::shared_ptr<State> state_;
  std::vector<Watched> watched_;
};

}  // namespace kelvo_agent
