#include <sys/stat.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/background.hpp"
#include "agent/control/control.hpp"
#include "agent/lanes/halt.hpp"
#include "agent/updater/updater.hpp"
#include "support/file_access.hpp"

namespace kelvo_agent::updater {

using contribution::UpdateMode;

UpdateMode update_mode(const contribution::PolicyState& policy) {
  switch (policy.status) {
    case contribution::PolicyStatus::Missing:
      return UpdateMode::Notify;
    case contribution::PolicyStatus::Invalid:
      return UpdateMode::Off;
    case contribution::PolicyStatus::Loaded:
      break;
  }
  return policy.policy && policy.policy->updates ? *policy.policy->updates : UpdateMode::Notify;
}

std::vector<std::string> work_blockers(const TickContext& context) {
  std::vector<std::string> blockers;
  if (context.journal_pending) blockers.emplace_back("journal-pending");
  if (context.sealed_work_in_flight) blockers.emplace_back("sealed-work-in-flight");
  if (context.keychain_work_in_flight) blockers.emplace_back("keychain-work-in-flight");
  return blockers;
}

std::vector<std::string> auto_apply_blockers(const TickContext& context, bool held, bool halted) {
  auto blockers = work_blockers(context);
  if (context.power == Power::Battery) blockers.emplace_back("on-battery");
  if (context.power == Power::Unknown) blockers.emplace_back("power-unknown");
  if (held) blockers.emplace_back("hold");
  if (halted) blockers.emplace_back("halted-version");
  return blockers;
}

namespace {

boost::json::array as_array(const std::vector<std::string>& codes) {
  boost::json::array out;
  for (const auto& code : codes) out.emplace_back(code);
  return out;
}

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& code : codes) {
    if (!out.empty()) out += ",";
    out += code;
  }
  return out;
}

kelvo_support::Timestamp plus_seconds(const kelvo_support::Timestamp& at, std::uint64_t seconds) {
  return kelvo_support::Timestamp::from_unix(at.unix_seconds() + static_cast<std::int64_t>(seconds),
                                             at.nanos());
}

}  // namespace

void UpdateService::mark_stable_if_due(const TickContext& context) {
  if (!probation_) return;
  const auto alive = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count());
  std::string_view basis;
  if (context.session_open && context.heartbeat_accepted) {
    basis = "session-opened";
  } else if (context.control_available && !context.hub_refused_version &&
             alive >= lane_.stable_after_seconds) {
    basis = "alive";
  } else {
    return;
  }
  (void)kelvo_support::file_access::remove_file(layout_.home / "probation.json");
  const Probation ended = *probation_;
  probation_.reset();
  emit("update-stable", {{"basis", basis},
                         {"aliveSeconds", alive},
                         {"version", ended.into_version},
                         {"releaseSequence", ended.into_release_sequence},
                         {"launchedVia", launched_via_text(running_.launched_via)}});
}

ExecRequest UpdateService::restart_request() const {
  const auto seen = kelvo_support::file_access::status(options_.installed_agent,
                                                       kelvo_support::file_access::Links::Follow);
  const bool installed = seen && seen->kind == kelvo_support::file_access::Kind::Regular;
  return ExecRequest{.into = installed ? options_.installed_agent : running_.executable,
                     .version = running_.agent_version,
                     .release_sequence = running_.release_sequence,
                     .launched_via = std::string(launched_via_text(LaunchedVia::Restart))};
}

void UpdateService::publish_views(control::ControlState* control,
                                  const contribution::PolicyState& policy) const {
  if (control == nullptr) return;
  auto updates = view(policy);
  auto software = running_.view();
  control->update([&](control::ControlSnapshot& snapshot) {
    snapshot.updates = updates;
    snapshot.software = software;
  });
}

UpdateService::TickPlan UpdateService::plan_tick(const TickContext& context) {
  mark_stable_if_due(context);
  consume_task();
  if (context.control != nullptr) {
    const auto requests = context.control->take_update_requests();
    check_requested_ |= requests[0];
    stage_requested_ |= requests[1];
    apply_requested_ |= requests[2];
    rollback_requested_ |= requests[3];
    restart_requested_ |= requests[4];
    app_stage_requested_ |= requests[5];
  }
  const UpdateMode mode = update_mode(context.policy);
  const auto now = options_.clock();

  if (!task_) {
    const bool due = mode != UpdateMode::Off && now >= next_check_at_;
    bool stage_wanted = false;
    bool apply_wanted = false;
    if (mode == UpdateMode::Auto) {
      const auto& available = state_.available;
      stage_wanted =
          available &&
          !(state_.hold && state_.hold->release_sequence == available->release_sequence) &&
          !halt::kept_halt_names(state_path_, available->agent_version) &&
          !(state_.staged && state_.staged->sha256 == available->sha256);
      const auto& staged = state_.staged;
      apply_wanted = staged &&
                     !(state_.hold && state_.hold->release_sequence == staged->release_sequence) &&
                     !halt::kept_halt_names(state_path_, staged->agent_version) &&
                     auto_apply_blockers(context, false, false).empty();
    }
    if (std::exchange(stage_requested_, false)) {
      spawn_stage();
    } else if (std::exchange(app_stage_requested_, false)) {
      spawn_app_stage();
    } else if (std::exchange(check_requested_, false)) {
      next_check_at_ = plus_seconds(now, lane_.check_interval_seconds);
      spawn_check();
    } else if (stage_wanted) {
      spawn_stage();
    } else if (due && !apply_wanted) {
      next_check_at_ = plus_seconds(now, lane_.check_interval_seconds);
      spawn_check();
    }
  }

  TickPlan plan;
  const bool rollback_wanted = std::exchange(rollback_requested_, false);
  const bool apply_asked = std::exchange(apply_requested_, false);
  const bool restart_asked = std::exchange(restart_requested_, false);
  if (rollback_wanted) {
    plan.step = TickStep::Rollback;
  } else if (apply_asked) {
    const auto blockers = work_blockers(context);
    if (!blockers.empty()) {
      emit("update-refused", {{"cause", "update_busy"}, {"blockers", as_array(blockers)}});
      record_outcome("update_busy", joined(blockers));
      persist();
    } else {
      plan.step = TickStep::Apply;
    }
  } else if (restart_asked) {
    plan.request = restart_request();
  } else if (mode == UpdateMode::Auto && !task_ && state_.staged) {
    const bool held =
        state_.hold && state_.hold->release_sequence == state_.staged->release_sequence;
    const bool halted = halt::kept_halt_names(state_path_, state_.staged->agent_version);
    const auto blockers = auto_apply_blockers(context, held, halted);
    if (blockers.empty()) {
      deferred_blockers_.reset();
      plan.step = TickStep::AutoApply;
    } else {
      const std::string key = joined(blockers);
      if (deferred_blockers_ != key) {
        boost::json::value retry = nullptr;
        const std::string retry_text = plus_seconds(now, 60).to_rfc3339();
        if (!retry_text.empty()) retry = retry_text;
        emit("update-deferred", {{"releaseSequence", state_.staged->release_sequence},
                                 {"blockers", as_array(blockers)},
                                 {"retryAt", retry}});
        deferred_blockers_ = key;
      }
      activity_ = "deferred";
    }
  }
  return plan;
}

// A step of the tick's own whose work threw has no answer to carry its text: it is told as a
// failed task.
void UpdateService::tell_step_failed(std::string_view step, const BlockingEnd& ended) const {
  if (ended) return;
  emit(kBackgroundTaskFailed,
       {{"task", "update tick"}, {"step", step}, {"error", bounded(ended.error())}});
}

boost::asio::awaitable<std::optional<ExecRequest>> UpdateService::tick(TickContext context,
                                                                       Blocking blocking) {
  // The tick's file work (the probation, the state file, the lane's halt state, the tree) runs
  // through `blocking`. A stop may abandon a wait there but never the job, which owns what it
  // uses; the service joins it when it goes.
  const auto ticking = std::make_shared<const TickContext>(std::move(context));
  if (ticking->hub_refused_version && probation_) {
    const Probation reverting = *probation_;
    auto revert_job = rollback(blocking);
    auto reverted = co_await std::move(revert_job);
    if (reverted) {
      emit("update-reverted",
           {{"cause", "hub-refused-version"},
            {"from", boost::json::object{{"version", reverting.into_version},
                                         {"releaseSequence", reverting.into_release_sequence}}},
            {"to", boost::json::object{{"version", reverted->version},
                                       {"releaseSequence", reverted->release_sequence}}}});
      co_return std::move(*reverted);
    }
    emit("update-revert-failed", {{"cause", reverted.error().code},
                                  {"detail", bounded(reverted.error().cause)},
                                  {"basis", "hub-refused-version"}});
    record_outcome(reverted.error().code, reverted.error().cause);
    auto persisting = blocking([this] { persist(); });
    tell_step_failed("state write", co_await std::move(persisting));
  }
  auto plan = std::make_shared<TickPlan>();
  auto planning = blocking([this, ticking, plan] { *plan = plan_tick(*ticking); });
  tell_step_failed("plan", co_await std::move(planning));

  std::optional<ExecRequest> request = std::move(plan->request);
  std::optional<Refusal> refused;
  if (plan->step == TickStep::Rollback) {
    auto rollback_job = rollback(blocking);
    auto rolled = co_await std::move(rollback_job);
    if (rolled) {
      request = std::move(*rolled);
    } else {
      refused = std::move(rolled.error());
    }
  } else if (plan->step == TickStep::Apply || plan->step == TickStep::AutoApply) {
    auto apply_job = apply_staged(plan->step == TickStep::Apply, blocking);
    auto applied = co_await std::move(apply_job);
    if (applied) {
      request = std::move(*applied);
    } else {
      refused = std::move(applied.error());
    }
  }
  if (refused) {
    emit("update-refused", refusal_fields(refused->code, refused->cause));
    record_outcome(refused->code, refused->cause);
    auto persisting = blocking([this] { persist(); });
    tell_step_failed("state write", co_await std::move(persisting));
  }

  if (request) {
    activity_ = "restarting";
  } else if (!task_ && activity_ != "deferred") {
    activity_ = probation_ ? "probation" : "idle";
  }
  publish_views(ticking->control, ticking->policy);
  co_return request;
}

namespace {

// The work's failure text is written before `done` is set, and read only after it is seen.
struct PoolWork {
  std::atomic<bool> done{false};
  std::string failure;
  bool failed = false;
};

boost::asio::awaitable<UpdateService::BlockingEnd> wait_on_pool(
    kelvo_support::blocking_pool::JoinedPool& pool, std::function<void()> work) {
  auto held = std::make_shared<PoolWork>();
  pool.post([held, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // The caller sees no result and refuses with this text as the cause.
      held->failure = kelvo_agent::failure_text(std::current_exception());
      held->failed = true;
    }
    held->done.store(true, std::memory_order_release);
  });
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!held->done.load(std::memory_order_acquire)) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (held->failed) co_return std::unexpected(std::move(held->failure));
  co_return UpdateService::BlockingEnd{};
}

}  // namespace

UpdateService::Blocking UpdateService::file_work() const {
  return [pool = pool_.get()](std::function<void()> work) {
    return wait_on_pool(*pool, std::move(work));
  };
}

}  // namespace kelvo_agent::updater
