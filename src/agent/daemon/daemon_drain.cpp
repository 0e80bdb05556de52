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
#include "agent/journal/journal_file.hpp"
#include "support/blocking_pool.hpp"
#include "support/writer_lock.hpp"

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

Clock::duration DaemonRuntime::hub_budget() const {
  const auto left = remaining_budget();
  return left > kLocalReserve ? left - kLocalReserve : Clock::duration::zero();
}

Clock::duration DaemonRuntime::local_budget() const {
  return std::max(remaining_budget(), kLocalReserve);
}

Task<bool> drain_bounded(const DaemonRuntime& runtime, std::string_view step_name,
                         Clock::duration budget, DrainCause cause, Task<void> step) {
  const bool in_time = co_await within(std::move(step), budget);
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

namespace {

// What the work journal holds for the hub, as far as a local read tells.
struct JournalHolds {
  bool offer = false;
  bool result = false;
};

// Read before the journal steps: a step with nothing to hand the hub is a local one, which a
// spent budget does not cut short; only a step that must reach the hub waits on its budget. A
// journal that cannot be read, or is another node's, is the steps' own to report, locally.
JournalHolds journal_holds(
    const std::expected<std::optional<journal::WorkJournal>, journal::JournalFailure>& loaded,
    const kelvo_support::Uuid& node_id) {
  if (!loaded || !*loaded || (*loaded)->node_id != node_id) return {};
  const bool offered = std::holds_alternative<journal::OfferedPhase>((*loaded)->phase);
  return JournalHolds{.offer = offered, .result = !offered};
}

Task<JournalHolds> read_journal_holds(const DaemonRuntime& runtime) {
  std::optional<JournalHolds> held;
  auto reading = kelvo_support::blocking_pool::run_or_here(
      kelvo_support::blocking_pool::executor_of(runtime.blocking),
      [path = runtime.journal_path, node = runtime.node_id] {
        return journal_holds(journal::load(path), node);
      });
  // A read that does not end in time tells nothing: each step then has its local allowance.
  (void)co_await within(keep_result(std::move(reading), held), runtime.local_budget());
  co_return held.value_or(JournalHolds{});
}

}  // namespace

Task<Outcome> DaemonRuntime::drain(DrainCause cause, DrainKind kind) {
  drained = true;
  note_drain(cause);
  // A halt stops without a signal: the door writers give way as at a signalled stop (an earlier
  // cut stands). A restart does not cut them, since a failed exec serves again.
  if (cause == DrainCause::Stopping) {
    kelvo_support::writer_lock::cut_waits_at_stop(drain_started->first + kDoorWritersAtStop);
  }
  const auto own_start = Clock::now();
  boost::json::array overran;
  drain_cause_sender->send(cause);
  if (doors) co_await doors->unbind();
  const JournalHolds holds = co_await read_journal_holds(*this);

  Outcome submitted;
  const bool submit_in_time = co_await drain_bounded(
      *this, "submit-ready-journal", holds.result ? hub_budget() : local_budget(), cause,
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
        *this, "release-offered-journal", holds.offer ? hub_budget() : local_budget(), cause,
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
  // Without a session the farewell is skipped at once; with one it waits on the hub.
  const bool farewell_in_time = co_await drain_bounded(
      *this, "farewell", session ? hub_budget() : local_budget(), cause,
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
  // Door requests at work are answered before the doors go: their writers give way to the stop
  // early in it, and only a hung disk keeps one past what the budget leaves.
  while (drain_signals.open_requests->load() != 0 && remaining_budget() > kLocalReserve) {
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
