// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <filesystem>
#include <system_error>

#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace protocol = kelvo_agent_core::protocol;

constexpr auto kStreamGrace = std::chrono::seconds(1);
constexpr auto kStreamPoll = std::chrono::milliseconds(20);

std::int64_t whole_milliseconds(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

void DaemonRuntime::note_drain(DrainCause cause) {
  if (drain_started) return;
  Clock::time_point reference = Clock::now();
  if (auto signalled = stop.signal_instant->get()) {
    reference = *signalled;
  } else if (control) {
    if (auto requested = control->shutdown_requested_at()) reference = *requested;
  }
  drain_started = std::make_pair(reference, cause);
  emit("draining", {{"cause", drain_cause_text(cause)},
                    {"budgetSeconds", std::chrono::seconds(kDrainBudget).count()}});
}

Clock::duration DaemonRuntime::remaining_budget() const {
  if (!drain_started) return kDrainBudget;
  const auto elapsed = Clock::now() - drain_started->first;
  return elapsed >= kDrainBudget ? Clock::duration::zero() : kDrainBudget - elapsed;
}

Task<bool> drain_bounded(const DaemonRuntime& runtime, std::string_view step_name,
                         Clock::duration budget, DrainCause cause, Task<void> step) {
  // A step that starts with the budget spent still has a moment for its local reads: one that
  // finds nothing to hand back has overrun nothing.
  constexpr Clock::duration kLocalGrace = std::chrono::milliseconds(500);
  const bool in_time = co_await within(std::move(step), std::max(budget, kLocalGrace));
  if (in_time) co_return true;
  runtime.emit("shutdown-deadline-exceeded",
               {{"step", step_name},
                {"cause", drain_cause_text(cause)},
                {"deadlineSeconds", std::chrono::seconds(kDrainBudget).count()}});
  co_return false;
}

Outcome task_failure(const FailedTask& failed) {
  return std::unexpected(CommandError::message("the daemon's background task " + failed.name +
                                               " failed: " + failed.error));
}

Task<void> DaemonRuntime::unbind_control_socket() {
  if (!control_socket_path || control_socket_unbound) co_return;
  control_socket_unbound = true;
  // A socket another daemon put at the path since is left alone.
  if (control_socket_file) {
    auto removing = kelvo_support::blocking_pool::run_or_here(
        kelvo_support::blocking_pool::executor_of(blocking),
        [file = control_socket_file] { file->remove(); });
    co_await std::move(removing);
  }
  emit("control-socket-unbound", {{"path", control_socket_path->string()}});
}

Task<Outcome> DaemonRuntime::drain(DrainCause cause, DrainKind kind) {
  drained = true;
  note_drain(cause);
  const auto own_start = Clock::now();
  boost::json::array overran;
  drain_cause_sender->send(cause);
  if (doors) co_await doors->unbind();

  Outcome submitted;
  const bool submit_in_time =
      co_await drain_bounded(*this, "submit-ready-journal", remaining_budget(), cause,
                             keep_result(submit_ready_journal(), submitted));
  // A passing shortage of descriptors keeps the journal for the next start, as a hub failure
  // does; the drain goes on.
  if (!submit_in_time) {
    overran.emplace_back("submit-ready-journal");
  } else if (!submitted && !submitted.error().is_passing()) {
    co_return submitted;
  }

  if (kind == DrainKind::Stop) {
    Outcome released;
    const std::string release_cause =
        cause == DrainCause::Restarting ? "update-restart" : "shutdown";
    const bool release_in_time = co_await drain_bounded(
        *this, "release-offered-journal", remaining_budget(), cause,
        keep_result(
            release_offered_journal(release_cause, protocol::AssignmentReleaseReason::Shutdown),
            released));
    if (!release_in_time) {
      overran.emplace_back("release-offered-journal");
    } else if (!released && !released.error().is_passing()) {
      co_return released;
    }
  }

  bool farewell_sent = false;
  const bool farewell_in_time = co_await drain_bounded(
      *this, "farewell", remaining_budget(), cause,
      keep_result(daemon::farewell(*this, kelvo_support::Timestamp::now()), farewell_sent));
  if (!farewell_in_time) {
    overran.emplace_back("farewell");
  }

  if (cause == DrainCause::Stopping) {
    stop.stop->notifier.notify_all();
    co_await unbind_control_socket();
  }

  const auto wait_began = Clock::now();
  // The streams' goodbyes fit in what the steps left of the budget: the drain as a whole ends
  // within it.
  const auto stream_grace = std::min<Clock::duration>(kStreamGrace, remaining_budget());
  while (drain_signals.open_streams->load() != 0 && Clock::now() - wait_began < stream_grace) {
    co_await sleep_for(kStreamPoll);
  }
  const auto now = Clock::now();
  emit("drain-complete",
       {{"cause", drain_cause_text(cause)},
        {"drainMilliseconds", whole_milliseconds(now - own_start)},
        {"sinceSignalMilliseconds", whole_milliseconds(now - drain_started->first)},
        {"streamsTold", drain_signals.told_streams->load()},
        {"streamsOpen", drain_signals.open_streams->load()},
        {"stepsTimedOut", std::move(overran)}});
  co_return Outcome{};
}

}  // namespace kelvo_agent::daemon
