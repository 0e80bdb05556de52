// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "agent/app_operations/app_operation_session.hpp"
#include "agent/base/build_info.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/journal/journal_file.hpp"
#include "support/blocking_pool.hpp"
#include "support/resident_pages.hpp"

namespace kelvo_agent::daemon {
namespace {

constexpr auto kLongestWaitStep = std::chrono::seconds(5);

// The end of a stop: drain, then "shutdown"; a stop for a background task the run needs ends
// with that task's failure instead.
Task<Outcome> stop_ending(DaemonRuntime& runtime) {
  auto drained = co_await runtime.drain(DrainCause::Stopping);
  if (!drained) co_return drained;
  if (auto failed = runtime.stop.failed_task->get()) co_return task_failure(*failed);
  // Disarming removes the run marker.
  auto disarming = on_pool(runtime, [&seams = runtime.seams] { seams.diagnostics.disarm(); });
  co_await std::move(disarming);
  runtime.emit("shutdown", {{"nodeId", runtime.node_id.to_string()}});
  co_return Outcome{};
}

// None while the run goes on; the run's end when a halt applies to this install.
Task<std::optional<Outcome>> reread_halt(DaemonRuntime& runtime) {
  if (!runtime.running_halt) {
    auto& seams = runtime.seams;
    auto hooks = seams.halt.hooks(runtime.state_dir, build_info::kAgentVersion, runtime.events,
                                  [&seams] { seams.diagnostics.disarm(); });
    if (runtime.lane) hooks.blocking = runtime.lane;
    hooks.files = kelvo_support::blocking_pool::executor_of(runtime.blocking);
    runtime.running_halt.emplace(runtime.state_dir, std::string(build_info::kAgentVersion),
                                 std::move(hooks));
  }
  auto step = co_await runtime.running_halt->step(runtime.cycle_count, *runtime.stop.stop);
  const auto* halt_now = std::get_if<halt::RunningHalt::HaltNow>(&step);
  if (halt_now == nullptr) co_return std::nullopt;
  auto drained = co_await runtime.drain(DrainCause::Stopping);
  if (!drained) co_return drained;
  // The end disarms diagnostics, which removes the run marker.
  auto ending =
      on_pool(runtime, [&runtime, halt_now] { return runtime.running_halt->end(*halt_now); });
  auto ended = co_await std::move(ending);
  if (!ended)
    co_return std::unexpected(CommandError::start_again(std::move(ended.error().message)));
  co_return Outcome{};
}

// Diagnostics follow the policy with their own files: for the blocking pool.
void refresh_policy(DaemonRuntime& runtime, bool changed) {
  if (!changed) return;
  const auto& state = runtime.policy.state();
  boost::json::object fields{{"status", contribution::status_word(state.status)}};
  if (const auto& refusal = runtime.policy.refusal()) fields["error"] = *refusal;
  runtime.emit("policy", fields);
  runtime.seams.diagnostics.apply_policy(state);
  if (runtime.control) {
    auto reporting = runtime.seams.diagnostics.status_view();
    runtime.control->update([&](control::ControlSnapshot& snapshot) {
      snapshot.policy_status = std::string(contribution::status_word(state.status));
      snapshot.policy = state.policy;
      snapshot.diagnostics_reporting = std::move(reporting);
    });
  }
}

// The step bounds its own wait for the lane and watches the stop.
Task<void> hand_over_model_list(DaemonRuntime& runtime) {
  const model_list::ModelListContext context{
      .state_dir = runtime.state_dir,
      .citizenship = runtime.membership.citizenship,
      .stop = runtime.stop.stop,
      .read_lane = runtime.read_lane,
      .lane_sources = lane_documents::LaneSources{.environment = runtime.environment},
      .blocking = runtime.lane,
      .emit = runtime.events,
      .limit = std::chrono::seconds(20),
      .env = runtime.environment};
  co_await runtime.seams.hand_over_model_list(runtime.model_list, context, runtime.cycle_count);
}

Task<std::expected<bool, CommandError>> journal_empty(const DaemonRuntime& runtime) {
  auto loading = on_pool(runtime, [&path = runtime.journal_path] { return journal::load(path); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(CommandError::message(loaded.error().message()));
  co_return !loaded->has_value();
}

// A step's error that is a passing shortage of descriptors or memory is told and left to the
// next cycle, which tries the step again; any other error ends the run.
bool deferred(DaemonRuntime& runtime, std::string_view step, const Outcome& outcome) {
  if (outcome || !outcome.error().is_passing()) return false;
  runtime.emit("cycle-step-deferred", {{"step", step}, {"error", outcome.error().display()}});
  return true;
}

// None while the cycle goes on; a failed exec goes on as well.
Task<std::optional<Outcome>> tick_updates(DaemonRuntime& runtime) {
  auto& updates = runtime.seams.updates;
  // The package service's tick harvests its task and writes its state file.
  auto package_ticking = on_pool(runtime, [&updates, &runtime] {
    updates.package_tick(runtime.policy.state(), runtime.control.get());
  });
  co_await std::move(package_ticking);
  const auto empty = co_await journal_empty(runtime);
  const UpdateTick tick{.policy = runtime.policy.state(),
                        .busy = !empty || !*empty,
                        .session_held = runtime.session_held,
                        .beat_accepted = runtime.beat_accepted,
                        .version_refused = runtime.version_refused};
  std::optional<updater::ExecRequest> request;
  const bool ticked = co_await until_stopped(
      keep_result(updates.tick(tick, runtime.control.get()), request), *runtime.stop.stop);
  if (!ticked || !request) co_return std::nullopt;
  auto drained = co_await runtime.drain(DrainCause::Restarting);
  if (!drained) co_return drained;
  auto view = request->view();
  view["identityHandoff"] = "stdin";
  runtime.emit("update-exec", view);
  const auto error = updates.exec(*request, runtime.identity_handoff.span());
  runtime.emit("update-exec-failed", {{"into", request->into.string()}, {"error", error}});
  // Recording the failure writes the updater's state file.
  auto recording = on_pool(runtime, [&updates, &error] { updates.exec_failed(error); });
  co_await std::move(recording);
  // The restart did not happen: the doors serve again and a later stop drains afresh.
  runtime.drain_started.reset();
  runtime.drained = false;
  runtime.drain_cause_sender->send(std::nullopt);
  co_return std::nullopt;
}

// The session, then this cycle's beat: the full one with the offer when eligible, else the
// light one that keeps the session alive.
Task<Outcome> session_and_beat(DaemonRuntime& runtime) {
  runtime.beat_accepted = false;
  runtime.light_beat_accepted = false;
  const auto now = kelvo_support::Timestamp::now();
  auto held = co_await ensure_session(runtime, now);
  if (!held) co_return std::unexpected(std::move(held.error()));
  runtime.session_held = *held;
  if (!runtime.session_held) co_return Outcome{};
  if (!runtime.ineligible_label) {
    if (!runtime.capabilities || runtime.cycle_count % 40 == 0) {
      auto sensed = co_await sense_capabilities(runtime);
      if (!sensed) co_return sensed;
    }
    auto accepted = co_await heartbeat(runtime, now);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    runtime.beat_accepted = *accepted;
    co_return Outcome{};
  }
  if (!runtime.capabilities) {
    auto sensed = co_await sense_capabilities(runtime);
    if (!sensed) runtime.emit("capabilities-unavailable", {{"error", sensed.error().display()}});
  }
  co_await heartbeat_during_execution(runtime, now);
  co_return Outcome{};
}

Task<void> wait_for_next_cycle(DaemonRuntime& runtime) {
  const auto random_byte = kelvo_support::Uuid::generate_v4().bytes()[0];
  const auto next_cycle_at =
      Clock::now() + std::chrono::seconds(cycle_delay_seconds(runtime.cycle_seconds, random_byte));
  kelvo_agent::Notifier* wake = runtime.control ? &runtime.control->wake() : nullptr;
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_cycle_at || runtime.stop.stopping()) co_return;
    const auto step = std::min<Clock::duration>(next_cycle_at - now, kLongestWaitStep);
    const auto outcome = co_await wait_step(step, *runtime.stop.stop, wake);
    if (outcome != WaitOutcome::Elapsed) co_return;
    // A light beat between full ones keeps the session and hears a claim request early.
    if (Clock::now() >= next_cycle_at || !runtime.session) continue;
    // Raced with the stop, so a stalled hub cannot hold the drain back.
    bool alive = false;
    const bool beat = co_await until_stopped(
        keep_result(heartbeat_during_execution(runtime, kelvo_support::Timestamp::now()), alive),
        *runtime.stop.stop);
    if (!beat || runtime.hub_claim_requested) co_return;
  }
}

// The cycle until a stop, a halt, an exec or a step's error ends it.
Task<Outcome> cycle_until_end(DaemonRuntime& runtime) {
  auto& seams = runtime.seams;
  for (;;) {
    if (runtime.stop.stopping()) co_return co_await stop_ending(runtime);
    ++runtime.cycle_count;
    // The halt keeps its own cadence: the first cycle, then every twentieth.
    auto halt_ended = co_await reread_halt(runtime);
    if (halt_ended) co_return std::move(*halt_ended);
    if (runtime.stop.stopping()) co_return co_await stop_ending(runtime);
    if (runtime.control) {
      // Its revocations commit the app-operation journal: file work with lock waits.
      auto resuming = app_operation_session::on_blocking(
          runtime.blocking, [&] { seams.resume_app_registry_revocations(*runtime.control); });
      co_await std::move(resuming);
      // The diagnostics view reads the collection's files.
      auto viewing = on_pool(runtime, [&seams] { return seams.diagnostics.status_view(); });
      auto reporting = co_await std::move(viewing);
      runtime.control->update([&](control::ControlSnapshot& snapshot) {
        snapshot.executing_assignment_id.reset();
        snapshot.diagnostics_reporting = std::move(reporting);
      });
    }
    // Work runs only inside the work step: whatever it left from an earlier cycle has ended.
    if (runtime.work) runtime.work->execution.reset();

    auto refreshing = on_pool(runtime, [&runtime] {
      // The doors' copy too, for their readers that do not refresh it themselves.
      if (auto* doors_copy = runtime.control ? runtime.control->shared_policy() : nullptr) {
        doors_copy->refresh();
      }
      const bool changed = runtime.policy.refresh(runtime.policy_path);
      refresh_policy(runtime, changed);
      return changed;
    });
    const bool policy_changed = co_await std::move(refreshing);
    const auto& policy = runtime.policy.state();
    if (!runtime.collection_releases.empty()) co_await release_collection_shards(runtime);
    // Sensing waits on the blocking pool (a probe program may take seconds): raced with the stop.
    if (!co_await until_stopped(check_native_consent(runtime), *runtime.stop.stop)) continue;
    if (runtime.doors) co_await runtime.doors->reconcile(policy);
    if (runtime.control) {
      seams.tool_door_reconcile(*runtime.control, policy.policy && policy.policy->enabled);
    }

    if (storage_step_due(policy_changed, runtime.storage, runtime.cycle_count)) {
      const StorageContext storage{.state_dir = runtime.state_dir,
                                   .utc = [] { return kelvo_support::Timestamp::now(); },
                                   .free_space = free_space_of,
                                   .control = runtime.control,
                                   .emit = runtime.events};
      auto accounting = on_pool(runtime, [&seams, &runtime, &storage, &policy] {
        seams.storage_step(runtime.storage, storage, policy);
      });
      co_await until_stopped(std::move(accounting), *runtime.stop.stop);
    }

    Outcome submitted;
    const bool submit_ran = co_await until_stopped(
        keep_result(runtime.submit_ready_journal(), submitted), *runtime.stop.stop);
    if (submit_ran && !submitted && !deferred(runtime, "submit-ready-journal", submitted)) {
      co_return submitted;
    }

    // Every step that waits on the hub or a lane is raced with the stop; a stop it loses to
    // goes straight to the head of the cycle, which drains.
    if (!co_await until_stopped(refresh_membership_facts(runtime), *runtime.stop.stop)) continue;
    co_await hand_over_model_list(runtime);
    co_await evaluate_eligibility(runtime);

    auto benchmarks = co_await run_benchmarks(runtime);
    if (!benchmarks && !deferred(runtime, "benchmarks", benchmarks)) co_return benchmarks;

    if (!co_await until_stopped(rescan_and_advertise(runtime), *runtime.stop.stop)) continue;
    Outcome beat;
    if (!co_await until_stopped(keep_result(session_and_beat(runtime), beat), *runtime.stop.stop)) {
      continue;
    }
    if (!beat && !deferred(runtime, "heartbeat", beat)) co_return beat;
    co_await collect_credential_tasks(runtime);
    const auto upkeep_at = kelvo_support::Timestamp::now();
    if (!co_await until_stopped(attestation_upkeep(runtime, upkeep_at), *runtime.stop.stop)) {
      continue;
    }
    maybe_start_rotation(runtime, upkeep_at);
    co_await publish_hub_view_on_pool(runtime);
    co_await publish_attestation_view(runtime);

    auto exec_ended = co_await tick_updates(runtime);
    if (exec_ended) co_return std::move(*exec_ended);

    // Not raced with the stop: a running job ends itself on it, and its claim and hub calls
    // watch the stop on their own.
    auto worked = co_await work_step(runtime);
    if (!worked && !deferred(runtime, "work", worked)) co_return worked;

    // Most of the code the start-up ran is not run again by an idle daemon. The walk of the
    // process's mappings is file work: it goes to the blocking pool.
    if (runtime.cycle_count == 1 && runtime.blocking) {
      auto releasing = on_pool(runtime, [] { kelvo_support::release_start_up_pages(); });
      co_await std::move(releasing);
    }
    co_await wait_for_next_cycle(runtime);
  }
}

}  // namespace

Task<Outcome> run_cycle(DaemonRuntime& runtime) {
  Outcome ended;
  try {
    ended = co_await cycle_until_end(runtime);
  } catch (const std::exception& thrown) {
    // A broken invariant inside a step ends the run with its name, through the drain below.
    ended = std::unexpected(CommandError::message(
        std::string("a step of the daemon's cycle failed: ") + thrown.what()));
  }
  if (ended) co_return ended;
  // A step's error still ends through the drain, so the hub hears the farewell and no door is left
  // bound; an offered assignment stays journalled for the next start, which resumes it. The
  // error stays the run's outcome.
  if (!runtime.drained) {
    // Its own error could only repeat or follow the one that ended the run.
    static_cast<void>(
        co_await runtime.drain(DrainCause::Stopping, DaemonRuntime::DrainKind::AfterError));
  }
  // Whatever ended the drain, the socket file goes with the daemon.
  co_await runtime.unbind_control_socket();
  co_return ended;
}

}  // namespace kelvo_agent::daemon
