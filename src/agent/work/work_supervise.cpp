// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "agent/base/background.hpp"
#include "agent/control/control.hpp"
#include "agent/host/hardware.hpp"
#include "agent/host/hardware_commands.hpp"
#include "agent/membership/membership_operations.hpp"
#include "agent/membership/membership_runtime.hpp"
#include "agent/work/work.hpp"
#include "agent/work/work_internal.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::work {
namespace {

namespace asio = boost::asio;
namespace state = kelvo_agent_core::state;
namespace outcome = child_runner::outcome;
using Reason = protocol::AssignmentReleaseReason;
using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTick = std::chrono::seconds(1);
constexpr std::int64_t kRetrySeconds = 5;

kelvo_support::Timestamp plus_seconds(const kelvo_support::Timestamp& at, std::int64_t seconds) {
  return kelvo_support::Timestamp::from_unix(at.unix_seconds() + seconds, at.nanos());
}

// Why the child was told to stop; the first one recorded stays.
struct StopCause {
  enum class Kind { Text, Denied, LeaseExpired } kind = Kind::Text;
  std::string text;
  Reason reason = Reason::Shutdown;
};

using ChildEnd = std::expected<child_runner::ChildExecutionOutcome, std::string>;

// A job holds its supervising thread for its whole run, so it gets one of its own instead of a
// pool's, which would starve everything else queued there. A node runs one job at a time; the
// bound holds what a fault elsewhere could start beside it. The supervising task waits for that
// thread, so its end, or the text of the exception it ended with, comes back to the run.
kelvo_support::blocking_pool::OwnThreads& supervisors() {
  static kelvo_support::blocking_pool::OwnThreads threads("runner child supervision", 4, 0);
  return threads;
}

Task<ChildEnd> supervise_child(child_runner::ChildExecutionRequest request,
                               std::shared_ptr<std::atomic<bool>> cancel) {
  std::optional<ChildEnd> ended;
  auto supervising = kelvo_support::blocking_pool::run_on_own_thread(
      supervisors(), [&] { ended.emplace(child_runner::run_child_execution(request, *cancel)); });
  co_await std::move(supervising);
  co_return std::move(*ended);
}

contribution::HostReadings production_readings() {
  const hardware::HostProbe host;
  return {.idle_seconds = hardware::CommandProbe().probe_idle_seconds(),
          .power = host.probe_power(),
          .thermal_nominal = host.probe_thermal_nominal()};
}

std::optional<std::string> production_local_time() {
  return hardware::CommandProbe().probe_local_time_label();
}

Reason ineligible_reason(const contribution::PolicyState& policy) {
  if (policy.status == contribution::PolicyStatus::Loaded && policy.policy &&
      !policy.policy->enabled) {
    return Reason::WorkDisabled;
  }
  return Reason::PolicyPreempted;
}

// What the owner's policy and a higher daemon on this machine say of the run: the first that
// takes the machine back.
struct HostVerdict {
  std::optional<StopCause> ineligible;
  std::optional<std::string> taken_by_home;
};

// Reads the policy file, the host's readings (probe programs among them) and higher daemons'
// sockets: blocking work, for the pool.
HostVerdict judge_host(WorkContext& context) {
  HostVerdict verdict;
  if (context.policy != nullptr) {
    context.policy->refresh(context.policy_path);
    const auto readings = context.host.read ? context.host.read() : production_readings();
    const contribution::LocalTimeProbe local_time =
        context.host.local_time ? context.host.local_time : production_local_time;
    if (const auto label =
            contribution::eligibility_label(context.policy->state(), readings, local_time)) {
      verdict.ineligible = StopCause{StopCause::Kind::Text, std::string(*label),
                                     ineligible_reason(context.policy->state())};
      return verdict;
    }
  }
  if (context.membership != nullptr) {
    if (const auto took = membership::home_took_the_machine(*context.membership)) {
      verdict.taken_by_home = std::string(*took);
    }
  }
  return verdict;
}

// The first stop check that fires, in the order the run checks them.
Task<std::optional<StopCause>> check_stop(WorkContext& context, DaemonServices& services,
                                          const std::string& assignment,
                                          const kelvo_support::Timestamp& now,
                                          const kelvo_support::Timestamp& lease_expiry) {
  const bool stopping = context.stop && context.stop->stopping.load();
  const bool restart = context.control && context.control->restart_requested();
  if (stopping || restart) {
    const bool restarting = restart && !stopping;
    services.note_drain(restarting);
    co_return StopCause{StopCause::Kind::Text, restarting ? "update-restart" : "shutdown",
                        Reason::Shutdown};
  }
  auto judging = on_pool(context, [&context] { return judge_host(context); });
  auto verdict = co_await std::move(judging);
  if (verdict.ineligible) co_return std::move(verdict.ineligible);
  if (verdict.taken_by_home) {
    const auto count = ++context.membership->preemptions;
    services.event(
        "preempted-by-higher-priority-pool",
        {{"assignmentId", assignment}, {"cause", *verdict.taken_by_home}, {"preemptions", count}});
    co_return StopCause{StopCause::Kind::Text, std::move(*verdict.taken_by_home),
                        Reason::PreemptedByHigherPriorityPool};
  }
  if (now >= lease_expiry) {
    co_return StopCause{StopCause::Kind::LeaseExpired, {}, Reason::Shutdown};
  }
  co_return std::nullopt;
}

Task<Result> end_without_result(WorkContext& context) {
  if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
  co_return apply(*context.machine, state::event::AssignmentReleased{});
}

// The result made durable before anyone hears of it, then submitted once.
Task<Result> journal_and_submit(WorkContext& context, DaemonServices& services,
                                const protocol::AssignmentGrant& grant,
                                const child_runner::ChildExecutionOutcome& ended,
                                std::uint64_t runtime_milliseconds, std::uint64_t downloaded) {
  auto& machine = *context.machine;
  if (auto applied = apply(machine, state::event::ExecutionStarted{}); !applied) co_return applied;
  const auto ready = ready_journal(context.node_id, grant, ended, runtime_milliseconds, downloaded);
  if (auto stored = co_await store_journal(context, *ready, services); !stored) co_return stored;
  if (auto applied = apply(machine, state::event::ResultReady{}); !applied) co_return applied;
  if (std::holds_alternative<outcome::WasmBatch>(ended) && context.membership != nullptr) {
    context.membership->post_work_countdown = 3;
  }
  co_return co_await submit_journalled_run(context, services, *ready);
}

}  // namespace

Task<Result> supervise_run(WorkContext& context, DaemonServices& services, PreparedRun run) {
  const auto started = SteadyClock::now();
  const auto& grant = run.grant;
  const auto assignment = grant.assignment_id.to_string();
  auto lease_expiry = grant.lease_expires_at;
  auto renew_at = renewal_deadline(context.now(), lease_expiry);

  auto paced = child_runner::paced_execution_seconds_from_environment(context.environment);
  if (!paced) co_return std::unexpected(failure(WorkError::Preparation, paced.error()));
  const std::uint64_t paced_seconds = *paced;
  std::uint64_t downloaded = run.input.size();
  if (run.module) downloaded += run.module->size();
  if (run.native_spec) downloaded += run.native_spec->size();

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // A supervisor dropped mid-run (the drain's deadline) must not leave the child running.
  struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
  } cancel_on_exit{cancel};
  auto child = Spawned<ChildEnd>::start(
      co_await asio::this_coro::executor,
      supervise_child(child_request(grant, std::move(run.input), std::move(run.module),
                                    std::move(run.native_spec), std::move(run.tool_path),
                                    paced_seconds, context.executable),
                      cancel));

  const auto cycle = static_cast<std::int64_t>(context.cycle_seconds);
  auto next_heartbeat = plus_seconds(context.now(), cycle);
  auto heartbeat_retry = plus_seconds(context.now(), kRetrySeconds);
  bool heartbeats_stopped = false;
  std::optional<StopCause> stop_cause;

  while (true) {
    if (child.running()) {
      auto tick = child.ended() || sleep_for(kTick);
      co_await std::move(tick);
    }
    if (!child.running()) break;
    const auto now = context.now();

    if (!stop_cause) {
      stop_cause = co_await check_stop(context, services, assignment, now, lease_expiry);
      if (stop_cause) cancel->exchange(true);
    }

    if (!heartbeats_stopped && !stop_cause) {
      bool send = false;
      if (now >= next_heartbeat) {
        next_heartbeat = plus_seconds(now, cycle);
        heartbeat_retry = plus_seconds(now, kRetrySeconds);
        send = true;
      } else if (now >= heartbeat_retry) {
        heartbeat_retry = plus_seconds(now, kRetrySeconds);
        send = true;
      }
      if (send) {
        const bool alive = co_await services.heartbeat_during_execution(now);
        if (!alive) heartbeats_stopped = true;
      }
    }

    // A stop drops a renewal in flight, and none starts after it: the child is ending.
    std::optional<RenewalVerdict> verdict;
    if (renew_at <= now && now < lease_expiry) {
      verdict = co_await renew_unless_stopped(context, services, grant);
    }
    if (verdict) {
      if (const auto* renewed = std::get_if<Renewed>(&*verdict)) {
        services.event("lease-renewed",
                       {{"assignmentId", assignment},
                        {"leaseExpiresAt", renewed->lease_expires_at.to_rfc3339()}});
        lease_expiry = renewed->lease_expires_at;
        renew_at = renewal_deadline(now, lease_expiry);
      } else if (const auto* unavailable = std::get_if<Unavailable>(&*verdict)) {
        services.event("renewal-unavailable", {{"error", unavailable->error}});
        renew_at = plus_seconds(now, kRetrySeconds);
      } else {
        const auto& denied = std::get<Denied>(*verdict);
        services.event(
            "renewal-denied",
            {{"assignmentId", assignment}, {"code", denied.code}, {"cause", denied.reason}});
        if (!stop_cause) {
          stop_cause =
              StopCause{StopCause::Kind::Denied, std::string(denied.reason), Reason::Shutdown};
          cancel->exchange(true);
        }
        renew_at = lease_expiry;
      }
    }
  }

  const auto runtime_ms = whole_milliseconds(SteadyClock::now() - started);
  // A supervision that failed (no thread to be had, an exception out of the runner) fails the
  // run with its text.
  auto finished = child.take();
  ChildEnd child_end = *finished ? std::move(**finished) : std::unexpected(finished->error().text);
  if (!child_end) child_end = outcome::Failed{child_end.error()};
  const auto& ended = *child_end;
  if (std::holds_alternative<outcome::Sha256Manifest>(ended) ||
      std::holds_alternative<outcome::WasmBatch>(ended) ||
      std::holds_alternative<outcome::NativeBatch>(ended)) {
    co_return co_await journal_and_submit(context, services, grant, ended, runtime_ms, downloaded);
  }
  if (std::holds_alternative<outcome::Cancelled>(ended) && stop_cause &&
      stop_cause->kind == StopCause::Kind::Text) {
    services.event("execution-cancelled", {{"assignmentId", assignment},
                                           {"cause", stop_cause->text},
                                           {"runtimeMilliseconds", runtime_ms},
                                           {"pacedExecutionSeconds", paced_seconds}});
    const std::string cause = stop_cause->text;
    if (cause == "shutdown" || cause == "update-restart") {
      co_return co_await release_abandoned_run(context, services, cause);
    }
    auto releasing = release_within_stop(context, services, cause, stop_cause->reason);
    co_return co_await std::move(releasing);
  }
  if (std::holds_alternative<outcome::Cancelled>(ended) && stop_cause &&
      stop_cause->kind == StopCause::Kind::Denied) {
    services.event("execution-cancelled", {{"assignmentId", assignment},
                                           {"cause", stop_cause->text},
                                           {"runtimeMilliseconds", runtime_ms},
                                           {"pacedExecutionSeconds", paced_seconds},
                                           {"released", true}});
    co_return co_await end_without_result(context);
  }
  if (std::holds_alternative<outcome::Cancelled>(ended)) {
    services.event("execution-lease-expired",
                   {{"assignmentId", assignment}, {"runtimeMilliseconds", runtime_ms}});
    co_return co_await end_without_result(context);
  }
  if (std::holds_alternative<outcome::TimedOut>(ended)) {
    services.event("execution-timed-out", {{"assignmentId", assignment},
                                           {"maxRuntimeSeconds", grant.policy.max_runtime_seconds},
                                           {"leaseExpiresAt", lease_expiry.to_rfc3339()},
                                           {"pacedExecutionSeconds", paced_seconds}});
    co_return co_await end_without_result(context);
  }
  services.event("execution-failed", {{"assignmentId", assignment},
                                      {"error", std::get<outcome::Failed>(ended).message}});
  co_return co_await end_without_result(context);
}

}  // namespace kelvo_agent::work
