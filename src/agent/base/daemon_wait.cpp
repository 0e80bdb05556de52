// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/daemon_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <exception>
#include <limits>

#include "agent/base/wake.hpp"

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kShortestCycle = 15;
constexpr std::uint64_t kLongestCycle = 3600;

Task<void> wait_forever_on(kelvo_agent::Notifier* notifier) {
  if (notifier != nullptr) {
    co_await notified(*notifier, true);
    co_return;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(kTuple);
}

}  // namespace

bool OnceInstant::set(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (at_) return false;
  at_ = at;
  return true;
}

std::optional<Clock::time_point> OnceInstant::get() const {
  std::lock_guard lock(mutex_);
  return at_;
}

bool OnceFailure::set(FailedTask failed) {
  std::lock_guard lock(mutex_);
  if (failed_) return false;
  failed_ = std::move(failed);
  return true;
}

std::optional<FailedTask> OnceFailure::get() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void StopObjects::fail(FailedTask failed) const {
  failed_task->set(std::move(failed));
  stop->stopping.exchange(true);
  stop->notifier.notify_all();
}

void StopObjects::signal_stop(Clock::time_point at) const {
  signal_instant->set(at);
  stop->stopping.exchange(true);
  stop->notifier.notify_all();
}

Task<void> notified(kelvo_agent::Notifier& notifier, bool take_permit) {
  Wake wake;
  wake.watch(notifier);
  if (take_permit && notifier.take_permit()) co_return;
  co_await wake.wait();
}

Task<void> stop_notified(kelvo_agent::StopSignal& stop) {
  Wake wake;
  wake.watch(stop.notifier);
  while (!stop.stopping.load()) co_await wake.wait();
}

namespace {

// Keeps a step's exception out of the race: a race waits for its first branch to end without
// one, so a throwing step would leave it waiting on the other branch for ever.
Task<void> caught(Task<void> step, std::exception_ptr& failure) {
  try {
    co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Task<bool> until_stopped(Task<void> step, kelvo_agent::StopSignal& stop) {
  if (stop.stopping.load()) co_return false;
  std::exception_ptr failure;
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto race = caught(std::move(step), failure) || stop_notified(stop);
  auto outcome = co_await std::move(race);
  // A step that failed because the stop cut it short is not a failure of its own.
  if (outcome.index() != 0) co_return false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

Task<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Task<void> sleep_for(Clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(kTuple);
}

Task<bool> within(Task<void> step, Clock::duration limit) {
  std::exception_ptr failure;
  auto race = caught(std::move(step), failure) || sleep_for(limit);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

Task<WaitOutcome> wait_step(Clock::duration length, kelvo_agent::StopSignal& stop,
                            kelvo_agent::Notifier* wake) {
  auto outcome = co_await (sleep_for(length) || stop_notified(stop) || wait_forever_on(wake));
  switch (outcome.index()) {
    case 0:
      co_return WaitOutcome::Elapsed;
    case 1:
      co_return WaitOutcome::Stopped;
    default:
      co_return WaitOutcome::Woken;
  }
}

std::expected<std::uint64_t, std::string> daemon_cycle_seconds(
    std::optional<std::string_view> text) {
  std::string_view digits = text.value_or("15");
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("number too large to fit in target type");
  }
  if (seconds < kShortestCycle || seconds > kLongestCycle) {
    return std::unexpected("KELVO_RUN_CYCLE_SECONDS must be from 15 through 3600");
  }
  return seconds;
}

std::uint64_t cycle_delay_seconds(std::uint64_t cycle_seconds, std::uint8_t random_byte) {
  const std::int64_t jitter = static_cast<std::int64_t>(random_byte % 41) - 20;
  // Truncates toward zero, as the signed product does.
  const auto cycle = static_cast<std::int64_t>(std::min<std::uint64_t>(
      cycle_seconds, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 64)));
  const std::int64_t shift = cycle * jitter / 100;
  std::uint64_t delay = 0;
  if (shift < 0) {
    const auto down = static_cast<std::uint64_t>(-shift);
    delay = cycle_seconds > down ? cycle_seconds - down : 0;
  } else {
    const auto up = static_cast<std::uint64_t>(shift);
    delay = cycle_seconds > std::numeric_limits<std::uint64_t>::max() - up
                ? std::numeric_limits<std::uint64_t>::max()
                : cycle_seconds + up;
  }
  return std::max<std::uint64_t>(delay, 1);
}

}  // namespace kelvo_agent
