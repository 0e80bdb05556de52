#pragma once

// The daemon's waits. Every one of them races the stop, so no hub call or sleep holds a stop
// back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/base/notifier.hpp"

namespace kelvo_agent {

using Clock = std::chrono::steady_clock;
template <class T>
using Task = boost::asio::awaitable<T>;

// Awaits `step` and keeps its result in `into`, so that a race against the stop can run it.
template <class T>
Task<void> keep_result(Task<T> step, T& into) {
  into = co_await std::move(step);
}
template <class T>
Task<void> keep_result(Task<T> step, std::optional<T>& into) {
  into.emplace(co_await std::move(step));
}

// A monotonic instant that is set once and never overwritten.
class OnceInstant {
 public:
  // False when an instant was already kept.
  bool set(Clock::time_point at);
  std::optional<Clock::time_point> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> at_;
};

// A background task the run cannot go on without, and the text of the exception it ended with.
struct FailedTask {
  std::string name;
  std::string error;
};

// The first such failure of a run; never overwritten.
class OnceFailure {
 public:
  // False when a failure was already kept.
  bool set(FailedTask failed);
  std::optional<FailedTask> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<FailedTask> failed_;
};

// The stop objects shared by the signal watchers, the control socket and every loop.
struct StopObjects {
  std::shared_ptr<kelvo_agent::StopSignal> stop = std::make_shared<kelvo_agent::StopSignal>();
  std::shared_ptr<OnceInstant> signal_instant = std::make_shared<OnceInstant>();
  std::shared_ptr<OnceFailure> failed_task = std::make_shared<OnceFailure>();

  bool stopping() const { return stop->stopping.load(); }
  // What a signal does: keep the first instant, set the flag, wake every waiter.
  void signal_stop(Clock::time_point at) const;
  // What the end of a task the run needs does: keep the first such failure, then stop as a
  // signal does but without an instant, so the run drains and ends with that failure.
  void fail(FailedTask failed) const;
};

// Completes when the notifier wakes it; with `take_permit`, a permit kept from an earlier
// wake-up completes it at once.
Task<void> notified(kelvo_agent::Notifier& notifier, bool take_permit);

// Completes at the stop: registers on the notifier first, then reads the flag.
Task<void> stop_notified(kelvo_agent::StopSignal& stop);

// Runs `step` unless the stop comes first; false when the stop won and the step was dropped.
// A step that waits on a pool is handed the stop flag as its give-up flag, so that the race
// returns soon after the stop. An exception out of the step is rethrown once the race is over.
Task<bool> until_stopped(Task<void> step, kelvo_agent::StopSignal& stop);

// Whether the race the calling step runs in was lost (the stop or a deadline came first): a hub
// call it made was abandoned, and the step reports nothing more.
Task<bool> cancelled();

// Runs `step` under a time limit; false when the limit passed and the step was dropped. The step
// always starts, even with a zero limit. An exception out of the step is rethrown.
Task<bool> within(Task<void> step, Clock::duration limit);

Task<void> sleep_for(Clock::duration length);

enum class WaitOutcome { Elapsed, Stopped, Woken };

// The wait between cycle steps: a sleep, the stop, and the control state's wake-up permit
// (never, without a control state).
Task<WaitOutcome> wait_step(Clock::duration length, kelvo_agent::StopSignal& stop,
                            kelvo_agent::Notifier* wake);

// "KELVO_RUN_CYCLE_SECONDS": 15 when absent, else "+"? digits from 15 through 3600.
std::expected<std::uint64_t, std::string> daemon_cycle_seconds(
    std::optional<std::string_view> text);

// The jittered delay to the next cycle from one random byte; at least one second.
std::uint64_t cycle_delay_seconds(std::uint64_t cycle_seconds, std::uint8_t random_byte);

}  // namespace kelvo_agent
