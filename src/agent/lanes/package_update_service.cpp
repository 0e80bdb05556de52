#include <unistd.h>

#include <mutex>

#include "agent/base/background.hpp"
#include "agent/base/build_info.hpp"
#include "agent/base/durable_write.hpp"
#include "agent/control/control.hpp"
#include "agent/lanes/package_update.hpp"
#include "support/file_access.hpp"
#include "support/text.hpp"

namespace kelvo_agent::package_update {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using kelvo_support::Timestamp;

struct PackageUpdateService::Task {
  PackageTaskKind kind = PackageTaskKind::Check;
  std::mutex mutex;
  std::optional<TaskOutcome> outcome;
  std::string failure;  // what the task threw, when it ended without an outcome
  std::atomic<bool> done{false};
};

namespace {

constexpr std::int64_t kFirstCheckSeconds = 120;
constexpr std::int64_t kCheckIntervalSeconds = 21'600;

Timestamp later(const Timestamp& from, std::int64_t seconds) {
  return Timestamp::from_unix(from.unix_seconds() + seconds, from.nanos());
}

contribution::UpdateMode mode_obeyed(const contribution::PolicyState& policy) {
  switch (policy.status) {
    case contribution::PolicyStatus::Loaded:
      if (policy.policy && policy.policy->updates) return *policy.policy->updates;
      return contribution::UpdateMode::Notify;
    case contribution::PolicyStatus::Missing:
      return contribution::UpdateMode::Notify;
    case contribution::PolicyStatus::Invalid:
      break;
  }
  return contribution::UpdateMode::Off;
}

std::string_view mode_word(contribution::UpdateMode mode) {
  switch (mode) {
    case contribution::UpdateMode::Off:
      return "off";
    case contribution::UpdateMode::Notify:
      return "notify";
    case contribution::UpdateMode::Auto:
      break;
  }
  return "auto";
}

template <class R>
boost::json::value value_or_null(const std::optional<R>& record) {
  if (!record) return nullptr;
  return value_form(*record);
}

template <class R>
boost::json::value shown_or_null(const std::optional<R>& record) {
  if (!record) return nullptr;
  return shown_form(*record);
}

boost::json::object refused_fields(std::string_view code, std::string_view detail, bool automatic) {
  boost::json::object fields{
      {"cause", code}, {"detail", update::bounded_cause(detail)}, {"automatic", automatic}};
  update::add_stored_root_remedy(fields, detail);
  return fields;
}

TaskOutcome run_lane_task(PackageTaskKind kind, const fs::path& directory,
                          const PackageTarget& target, const lane_documents::LaneSources& sources,
                          const std::atomic<bool>& abandon, const Emit& emit) {
  // The lane's trusted metadata reports a doubt as every other private store does.
  if (kind == PackageTaskKind::Check) {
    return TaskOutcome{check(directory, target, sources, &abandon, directory_doubt_reporter(emit))};
  }
  return TaskOutcome{stage(directory, target, sources, &abandon, directory_doubt_reporter(emit))};
}

}  // namespace

PackageUpdateService PackageUpdateService::start(fs::path state_directory,
                                                 kelvo_agent::Citizenship citizenship,
                                                 ServiceOptions options) {
  PackageUpdateService service(std::move(state_directory), std::move(options));
  if (!service.options_.run_task) {
    service.options_.run_task = [sources = service.options_.sources, emit = service.options_.emit](
                                    PackageTaskKind kind, const fs::path& directory,
                                    const PackageTarget& target, const std::atomic<bool>& abandon) {
      return run_lane_task(kind, directory, target, sources, abandon, emit);
    };
  }
  if (citizenship != kelvo_agent::Citizenship::Home) {
    service.target_ = std::string("a membership's daemon leaves the package to the home daemon");
  } else {
    std::string ring = "pilot";
    if (auto value = service.options_.sources.environment("KELVO_UPDATE_RING");
        value && kelvo_support::text::valid_utf8(*value)) {
      ring = std::move(*value);
    }
    auto target = package_target(ring, build_operating_system(), build_architecture());
    if (target) {
      service.target_ = std::move(*target);
    } else {
      service.target_ = std::move(target.error());
    }
  }
  service.record_ = load_record(service.state_directory_);
  service.next_check_at_ = later(service.options_.clock(), kFirstCheckSeconds);
  if (std::holds_alternative<std::string>(service.target_) || !service.record_.staged) {
    return service;
  }
  const StagedRecord staged = *service.record_.staged;
  const std::uint64_t running = build_info::kReleaseSequence;
  const auto seen = file_access::status(staged.path);
  const bool file_kept =
      seen && seen->kind == file_access::Kind::Regular && seen->size == staged.size_bytes;
  if (staged.release_sequence > running && file_kept) return service;
  std::error_code ec;
  const fs::path staging =
      fs::absolute(service.state_directory_ / "package-update" / "staging", ec).lexically_normal();
  if (fs::path(staged.path).parent_path().lexically_normal() == staging) {
    (void)file_access::remove_file(staged.path);
  }
  const std::string cause =
      staged.release_sequence <= running ? "installed" : "staged_file_changed";
  service.options_.emit("package-update-staged-cleared",
                        boost::json::object{{"cause", cause},
                                            {"packageVersion", staged.package_version},
                                            {"releaseSequence", staged.release_sequence},
                                            {"runningReleaseSequence", running}});
  service.record_.staged.reset();
  service.record_outcome(cause, std::nullopt);
  service.persist();
  return service;
}

std::optional<PackageTaskKind> PackageUpdateService::task_kind() const {
  if (!task_) return std::nullopt;
  return task_->kind;
}

void PackageUpdateService::record_outcome(std::string code, std::optional<std::string> cause) {
  OutcomeRecord outcome;
  outcome.code = std::move(code);
  if (cause) outcome.cause = update::bounded_cause(*cause);
  outcome.at = now_text();
  record_.last_outcome = std::move(outcome);
}

void PackageUpdateService::persist() {
  if (auto written = write_state_file(state_directory_, record_); !written) {
    options_.emit("package-update-record-unwritten",
                  boost::json::object{{"error", update::bounded_cause(written.error())}});
  }
}

void PackageUpdateService::spawn(PackageTaskKind kind) {
  auto task = std::make_shared<Task>();
  task->kind = kind;
  task_ = task;
  pool_->post([task, run = options_.run_task, directory = state_directory_,
               target = std::get<PackageTarget>(target_), &abandon = pool_->abandon()] {
    std::optional<TaskOutcome> outcome;
    std::string failure;
    try {
      outcome = run(task->kind, directory, target, abandon);
    } catch (...) {
      // A task that ends without a result is harvested as failed, with this text.
      failure = kelvo_agent::failure_text(std::current_exception());
    }
    {
      const std::lock_guard lock(task->mutex);
      task->outcome = std::move(outcome);
      task->failure = std::move(failure);
    }
    task->done = true;
  });
}

void PackageUpdateService::harvest() {
  if (!task_ || !task_->done.load()) return;
  const std::shared_ptr<Task> finished = std::move(task_);
  task_.reset();
  std::optional<TaskOutcome> outcome;
  std::string failure;
  {
    const std::lock_guard lock(finished->mutex);
    outcome = std::move(finished->outcome);
    failure = std::move(finished->failure);
  }
  const bool automatic = finished->kind == PackageTaskKind::AutomaticStage;
  if (!outcome) {
    options_.emit("package-update-refused",
                  refused_fields("package_update_task_failed", failure, automatic));
    record_outcome("package_update_task_failed", failure);
  } else if (const auto* checked = std::get_if<CheckResult>(&outcome->value)) {
    CheckRecord made = check_record(*checked);
    options_.emit("package-update-checked", shown_form(made).as_object());
    if (refused_candidate_ && (!made.candidate || made.candidate->sha256 != *refused_candidate_)) {
      refused_candidate_.reset();
    }
    record_outcome(made.code, made.cause);
    record_.last_check = std::move(made);
  } else {
    const auto& staged = std::get<StageResult>(outcome->value);
    if (const auto* refusal = std::get_if<Refusal>(&staged)) {
      options_.emit("package-update-refused",
                    refused_fields(refusal->code, refusal->cause, automatic));
      if (automatic) {
        refused_candidate_.reset();
        if (record_.last_check && record_.last_check->candidate) {
          refused_candidate_ = record_.last_check->candidate->sha256;
        }
      }
      record_outcome(refusal->code, refusal->cause);
    } else {
      const auto& record = std::get<StagedRecord>(staged);
      options_.emit("package-update-staged",
                    boost::json::object{{"path", record.path},
                                        {"sha256", record.sha256},
                                        {"sizeBytes", record.size_bytes},
                                        {"packageVersion", record.package_version},
                                        {"releaseSequence", record.release_sequence},
                                        {"automatic", automatic}});
      record_.staged = record;
      refused_candidate_.reset();
      record_outcome("staged", std::nullopt);
    }
  }
  persist();
}

void PackageUpdateService::tick(const contribution::PolicyState& policy,
                                control::ControlState* control) {
  harvest();
  if (control != nullptr) {
    const auto taken = control->take_package_update_requests();
    check_requested_ = check_requested_ || taken[0];
    stage_requested_ = stage_requested_ || taken[1];
  }
  if (std::holds_alternative<std::string>(target_)) {
    check_requested_ = false;
    stage_requested_ = false;
  } else if (!task_) {
    const Timestamp now = options_.clock();
    const auto mode = mode_obeyed(policy);
    if (stage_requested_) {
      stage_requested_ = false;
      spawn(PackageTaskKind::RequestedStage);
    } else if (check_requested_) {
      check_requested_ = false;
      next_check_at_ = later(now, kCheckIntervalSeconds);
      spawn(PackageTaskKind::Check);
    } else if (mode != contribution::UpdateMode::Off) {
      const auto& last = record_.last_check;
      const bool stage_due =
          mode == contribution::UpdateMode::Auto && last && last->code == "available" &&
          last->candidate &&
          (!record_.staged || record_.staged->sha256 != last->candidate->sha256) &&
          refused_candidate_ != last->candidate->sha256 &&
          !halt::kept_halt_names(state_directory_, last->candidate->agent_version);
      if (stage_due) {
        spawn(PackageTaskKind::AutomaticStage);
      } else if (now >= next_check_at_) {
        next_check_at_ = later(now, kCheckIntervalSeconds);
        spawn(PackageTaskKind::Check);
      }
    }
  }
  publish_view(control, policy);
}

boost::json::value PackageUpdateService::view(const contribution::PolicyState& policy) const {
  if (const auto* refusal = std::get_if<std::string>(&target_)) {
    return boost::json::object{{"reason", *refusal}, {"supported", false}};
  }
  const auto& target = std::get<PackageTarget>(target_);
  const auto mode = mode_obeyed(policy);
  std::string_view state = "idle";
  if (task_) state = task_->kind == PackageTaskKind::Check ? "checking" : "staging";
  boost::json::value next_check = nullptr;
  if (mode != contribution::UpdateMode::Off) next_check = next_check_at_.to_utc().to_rfc3339();
  return boost::json::object{
      {"installer", target.installer},
      {"lastCheck", shown_or_null(record_.last_check)},
      {"lastOutcome", shown_or_null(record_.last_outcome)},
      {"mode", mode_word(mode)},
      {"nextCheckAt", next_check},
      {"running", boost::json::object{{"agentVersion", build_info::kAgentVersion},
                                      {"releaseSequence", build_info::kReleaseSequence}}},
      {"staged", value_or_null(record_.staged)},
      {"state", state},
      {"supported", true},
      {"target", target.target}};
}

void PackageUpdateService::publish_view(control::ControlState* control,
                                        const contribution::PolicyState& policy) const {
  if (control == nullptr) return;
  auto shown = view(policy);
  control->update([&](control::ControlSnapshot& snapshot) { snapshot.package_update = shown; });
}

}  // namespace kelvo_agent::package_update
