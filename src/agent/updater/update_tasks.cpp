#include <atomic>
#include <mutex>
#include <utility>

#include "agent/base/background.hpp"
#include "agent/lanes/update_identity.hpp"
#include "agent/updater/updater.hpp"
#include "agent_core/update/package_descriptors.hpp"
#include "support/file_access.hpp"
#include "support/text.hpp"

namespace kelvo_agent::updater {

namespace update = kelvo_agent_core::update;
namespace file_access = kelvo_support::file_access;

// The one background task: its body runs apart and leaves its outcome here.
struct UpdateService::Task {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::optional<TaskOutcome> outcome;  // none: the body threw
  std::string failure;                 // then, the text of what it threw
};

std::string_view task_kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::Check:
      return "Check";
    case TaskKind::Stage:
      return "Stage";
    case TaskKind::AppStage:
      return "AppStage";
  }
  return "Check";
}

namespace {

CheckResult check_body(const update::UpdateClient& client, const std::string& target,
                       const update::ReleaseIdentity& running, const std::atomic<bool>& abandon) {
  auto outcome = client.signed_target(target, &abandon);
  if (auto* error = std::get_if<update::UpdateError>(&outcome)) return *error;
  if (auto* verdict = std::get_if<update::LaneVerdict>(&outcome)) {
    return update::AgentUpdateCheck{*verdict};
  }
  auto& facts = std::get<update::SignedTargetFacts>(outcome);
  auto descriptor = update::parse_agent_update_descriptor(facts.custom);
  if (!descriptor) return descriptor.error();
  if (descriptor->operating_system != "linux" || descriptor->architecture != "x86_64") {
    return update::UpdateError::plain(update::UpdateErrorKind::AgentTargetPlatformMismatch);
  }
  if (facts.length > client.config().max_target_bytes) {
    return update::UpdateError::plain(update::UpdateErrorKind::TargetTooLarge);
  }
  update::AgentUpdateCandidate candidate{.target_name = facts.target_name,
                                         .descriptor = std::move(*descriptor),
                                         .sha256 = facts.sha256,
                                         .timestamp_expires = facts.timestamp_expires,
                                         .length = facts.length,
                                         .root_version = facts.root_version,
                                         .targets_version = facts.targets_version,
                                         .snapshot_version = facts.snapshot_version,
                                         .timestamp_version = facts.timestamp_version};
  return update::compare_candidate(std::move(candidate), running);
}

StageResult stage_body(const update::UpdateClient& client, const std::string& target,
                       const std::string& expected_sha256, const fs::path& running,
                       const std::atomic<bool>& abandon) {
  auto fetched = client.fetch_verified_target_with_custom(target, &abandon);
  if (!fetched) return std::unexpected("tuf: " + fetched.error().message());
  auto fail = [&](std::string text) -> StageResult {
    (void)file_access::remove_file(fetched->staged.path);
    return std::unexpected(std::move(text));
  };
  auto descriptor = update::parse_agent_update_descriptor(fetched->custom);
  if (!descriptor) return fail("tuf: " + descriptor.error().message());
  if (descriptor->operating_system != "linux" || descriptor->architecture != "x86_64") {
    return fail("tuf: signed agent-update target is for another platform");
  }
  if (fetched->staged.sha256 != expected_sha256) {
    return fail("staged: the fetched target's digest is not the advertised one");
  }
  const auto identity = update_identity::verify_candidate_identity(fetched->staged.path, running);
  if (!identity) {
    return fail("code_identity_unverifiable: " + identity.error().cause());
  }
  return StagedAgentUpdate{.staged = fetched->staged,
                           .descriptor = std::move(*descriptor),
                           .basis = std::string(update_identity::basis_word(*identity))};
}

AppStageResult app_stage_body(const update::UpdateClient& client, const std::string& target,
                              const std::atomic<bool>& abandon) {
  auto fetched = client.fetch_verified_target_with_custom(target, &abandon);
  if (!fetched) return std::unexpected("tuf: " + fetched.error().message());
  auto descriptor = update::parse_macos_pkg_update_descriptor(fetched->custom);
  if (!descriptor) {
    (void)file_access::remove_file(fetched->staged.path);
    return std::unexpected("tuf: " + descriptor.error().message());
  }
  if (descriptor->architecture != "x86_64") {
    (void)file_access::remove_file(fetched->staged.path);
    return std::unexpected(
        std::string("tuf: signed macOS package-update target is for another platform"));
  }
  fs::path renamed = fetched->staged.path;
  renamed.replace_extension("pkg");
  if (auto moved = file_access::move(fetched->staged.path, renamed); !moved) {
    (void)file_access::remove_file(fetched->staged.path);
    return std::unexpected("staging name: " +
                           std::generic_category().message(moved.error().sys_errno));
  }
  StagedAppPackage package{
      .staged = fetched->staged,
      .package_version = descriptor->package_version,
      .release_sequence = descriptor->release_sequence,
      .verification = boost::json::object{{"platform", "linux"}, {"checked", false}}};
  package.staged.path = renamed;
  return package;
}

}  // namespace

std::string UpdateService::target_name(std::string_view file) const {
  return "channels/" + lane_.ring + "/linux/x86_64/" + std::string(file);
}

void UpdateService::start_task(TaskKind kind, std::function<TaskOutcome()> body) {
  auto task = std::make_shared<Task>();
  task_ = task;
  task_kind_ = kind;
  auto run = [task, body = std::move(body)] {
    std::optional<TaskOutcome> outcome;
    std::string failure;
    try {
      outcome = body();
    } catch (...) {
      // Reported as a lost task, with this text, when it is collected.
      failure = kelvo_agent::failure_text(std::current_exception());
    }
    {
      std::lock_guard lock(task->mutex);
      task->outcome = std::move(outcome);
      task->failure = std::move(failure);
    }
    task->done.store(true, std::memory_order_release);
  };
  pool_->post(std::move(run));
}

bool UpdateService::spawn_check() {
  auto client = this->client();
  if (!client) {
    record_outcome("unconfigured", client.error());
    state_.last_check_at = now_text(options_.clock());
    emit("update-check", {{"outcome", "unconfigured"}, {"cause", bounded(client.error())}});
    persist();
    return false;
  }
  if (!deployment::lowercase_hex(running_.source_sha, 40)) {
    record_outcome("running_build_unidentified",
                   "the running daemon carries no source sha; a build without KELVO_SOURCE_SHA "
                   "cannot be ordered against the lane");
    state_.last_check_at = now_text(options_.clock());
    emit("update-check", {{"outcome", "running_build_unidentified"}});
    persist();
    return false;
  }
  activity_ = "checking";
  start_task(TaskKind::Check,
             [client = std::move(*client), target = target_name("kelvo-agent"),
              running = update::ReleaseIdentity{running_.source_sha, running_.release_sequence},
              &abandon = pool_->abandon()] {
               return TaskOutcome(check_body(client, target, running, abandon));
             });
  return true;
}

bool UpdateService::spawn_stage() {
  if (!state_.available) {
    record_outcome("nothing_available", std::nullopt);
    emit("update-refused", {{"cause", "update_nothing_available"}});
    persist();
    return false;
  }
  auto client = this->client();
  if (!client) {
    record_outcome("unconfigured", client.error());
    emit("update-refused", refusal_fields("update_unconfigured", client.error()));
    persist();
    return false;
  }
  activity_ = "staging";
  start_task(TaskKind::Stage, [client = std::move(*client), target = state_.available->target_name,
                               sha = state_.available->sha256, running = running_.executable,
                               &abandon = pool_->abandon()] {
    return TaskOutcome(stage_body(client, target, sha, running, abandon));
  });
  return true;
}

bool UpdateService::spawn_app_stage() {
  auto client = this->client();
  if (!client) {
    state_.app_update.last_outcome =
        OutcomeRecord{"unconfigured", bounded(client.error()), now_text(options_.clock())};
    emit("app-update-refused", refusal_fields("update_unconfigured", client.error()));
    persist();
    return false;
  }
  activity_ = "staging-app";
  start_task(TaskKind::AppStage,
             [client = std::move(*client), target = target_name("kelvo-installer.pkg"),
              &abandon = pool_->abandon()] {
               return TaskOutcome(app_stage_body(client, target, abandon));
             });
  return true;
}

bool UpdateService::task_finished() const {
  return task_ && task_->done.load(std::memory_order_acquire);
}

void UpdateService::consume_task() {
  if (!task_ || !task_->done.load(std::memory_order_acquire)) return;
  auto task = std::move(task_);
  task_.reset();
  activity_ = "idle";
  std::optional<TaskOutcome> outcome;
  std::string failure;
  {
    std::lock_guard lock(task->mutex);
    outcome = std::move(task->outcome);
    failure = std::move(task->failure);
  }
  if (!outcome) {
    emit("update-task-lost", {{"task", task_kind_name(task_kind_)}, {"error", bounded(failure)}});
    return;
  }
  AfterRecord after;
  if (auto* check = std::get_if<CheckResult>(&*outcome)) after = take_check(*check);
  if (auto* stage = std::get_if<StageResult>(&*outcome)) after = take_stage(std::move(*stage));
  if (auto* app = std::get_if<AppStageResult>(&*outcome)) after = take_app_stage(std::move(*app));
  // A crash at any point leaves a record that names a file on disk; while the record cannot be
  // written, the file it still names stays.
  const bool recorded = persist();
  if (recorded && after.unnamed_file) (void)file_access::remove_file(*after.unnamed_file);
  if (after.told) emit(after.told->first, after.told->second);
}

UpdateService::AfterRecord UpdateService::take_check(const CheckResult& result) {
  AfterRecord after;
  state_.last_check_at = now_text(options_.clock());
  boost::json::value transport_value = nullptr;
  if (auto shown = transport()) transport_value = *shown;
  if (const auto* error = std::get_if<update::UpdateError>(&result)) {
    if (error->kind() == update::UpdateErrorKind::TargetNotFound) {
      state_.available.reset();
      emit("update-check",
           {{"outcome", "no_target_for_platform"}, {"target", target_name("kelvo-agent")}});
      record_outcome("no_target_for_platform", std::nullopt);
      return after;
    }
    const std::string text = error->message();
    emit("update-refused", refusal_fields("update_verification_failed", text));
    record_outcome("verification_failed", text);
    return after;
  }
  const auto& verdict = std::get<update::AgentUpdateCheck>(result);
  const std::string code(verdict.code());
  const auto cause = verdict.cause();
  boost::json::object fields{{"outcome", code}, {"transport", transport_value}};
  const auto* ordered = std::get_if<update::OrderedCandidate>(&verdict.value);
  if (ordered) {
    const auto& c = ordered->candidate;
    fields["candidate"] = boost::json::object{{"agentVersion", c.descriptor.agent_version},
                                              {"releaseSequence", c.descriptor.release_sequence},
                                              {"sourceSha", c.descriptor.source_sha},
                                              {"sizeBytes", c.length},
                                              {"metadataVersion", c.targets_version},
                                              {"timestampExpires", c.timestamp_expires}};
  }
  if (cause) fields["cause"] = bounded(*cause);
  emit("update-check", fields);
  if (!ordered || ordered->order != update::CandidateOrder::Available) {
    state_.available.reset();
  } else {
    const auto& c = ordered->candidate;
    CandidateRecord record{.agent_version = c.descriptor.agent_version,
                           .release_sequence = c.descriptor.release_sequence,
                           .source_sha = c.descriptor.source_sha,
                           .target_name = c.target_name,
                           .sha256 = c.sha256,
                           .size_bytes = c.length};
    if (state_.hold && record.release_sequence > state_.hold->release_sequence) state_.hold.reset();
    if (state_.available != record) {
      const bool held = state_.hold && state_.hold->release_sequence == record.release_sequence;
      emit("update-available", {{"agentVersion", record.agent_version},
                                {"releaseSequence", record.release_sequence},
                                {"sourceSha", record.source_sha},
                                {"sizeBytes", record.size_bytes},
                                {"held", held}});
    }
    if (state_.staged && state_.staged->sha256 != record.sha256) {
      after.unnamed_file = std::move(state_.staged->path);
      state_.staged.reset();
    }
    state_.available = std::move(record);
  }
  record_outcome(code, cause);
  return after;
}

namespace {

// The staged file a new one replaced, unless both are the same path.
template <class Record>
std::optional<std::string> replaced_file(const std::optional<Record>& replaced, const Record& now) {
  if (replaced && replaced->path != now.path) return replaced->path;
  return std::nullopt;
}

}  // namespace

UpdateService::AfterRecord UpdateService::take_stage(StageResult result) {
  if (!result) {
    const std::string& text = result.error();
    const auto colon = text.find(':');
    const std::string cause(kelvo_support::text::trim(
        colon == std::string::npos ? std::string_view(text)
                                   : std::string_view(text).substr(0, colon)));
    emit("update-refused", refusal_fields(cause, text));
    record_outcome("stage_refused", text);
    return {};
  }
  StagedRecord record{.agent_version = result->descriptor.agent_version,
                      .release_sequence = result->descriptor.release_sequence,
                      .source_sha = result->descriptor.source_sha,
                      .target_name = result->staged.target_name,
                      .sha256 = result->staged.sha256,
                      .size_bytes = result->staged.size_bytes,
                      .path = result->staged.path.string(),
                      .code_identity_basis = result->basis,
                      .staged_at = now_text(options_.clock())};
  const boost::json::object staged{{"agentVersion", record.agent_version},
                                   {"releaseSequence", record.release_sequence},
                                   {"sha256", record.sha256},
                                   {"sizeBytes", record.size_bytes},
                                   {"codeIdentityBasis", record.code_identity_basis}};
  // The record names the new file before the old one goes, and before anyone is told it is
  // staged.
  const std::optional<StagedRecord> replaced = std::exchange(state_.staged, std::move(record));
  record_outcome("staged", std::nullopt);
  return {.unnamed_file = replaced_file(replaced, *state_.staged),
          .told = std::pair{std::string_view("update-staged"), staged}};
}

UpdateService::AfterRecord UpdateService::take_app_stage(AppStageResult result) {
  auto& app = state_.app_update;
  if (!result) {
    emit("app-update-refused", refusal_fields("app_update_stage_refused", result.error()));
    app.last_outcome =
        OutcomeRecord{"stage_refused", bounded(result.error()), now_text(options_.clock())};
    return {};
  }
  AppStagedRecord record{.path = result->staged.path.string(),
                         .sha256 = result->staged.sha256,
                         .size_bytes = result->staged.size_bytes,
                         .package_version = result->package_version,
                         .release_sequence = result->release_sequence,
                         .staged_at = now_text(options_.clock()),
                         .verification = AnyValue{result->verification}};
  const boost::json::object staged{{"packageVersion", record.package_version},
                                   {"releaseSequence", record.release_sequence},
                                   {"sha256", record.sha256},
                                   {"sizeBytes", record.size_bytes},
                                   {"verification", record.verification.value},
                                   {"appliesVia", "installer-with-owner-present"}};
  // In the same order as an agent stage.
  const std::optional<AppStagedRecord> replaced = std::exchange(app.staged, std::move(record));
  app.last_outcome = OutcomeRecord{"staged", std::nullopt, now_text(options_.clock())};
  return {.unnamed_file = replaced_file(replaced, *app.staged),
          .told = std::pair{std::string_view("app-update-staged"), staged}};
}

}  // namespace kelvo_agent::updater
