#include "agent/base/durable_write.hpp"
#include "agent/lanes/update_identity.hpp"
#include "agent/updater/updater.hpp"
#include "support/file_access.hpp"

namespace kelvo_agent::updater {

namespace {

using deployment::DeploymentErrorKind;
using Outcome = std::expected<ExecRequest, Refusal>;

std::unexpected<Refusal> refuse(std::string code, std::string cause) {
  return std::unexpected(Refusal{std::move(code), std::move(cause)});
}

// "the apply did not complete", and what its work threw when it threw.
std::string unfinished(std::string_view what, const UpdateService::BlockingEnd& ended) {
  std::string text = "the " + std::string(what) + " did not complete";
  if (!ended) text += ": " + ended.error();
  return text;
}

std::string_view identity_code(update_identity::IdentityRefusalKind kind) {
  using K = update_identity::IdentityRefusalKind;
  switch (kind) {
    case K::RunningSignatureUnreadable:
      return "code_identity_unverifiable";
    case K::RunningHasNoTeam:
      return "code_identity_running_unsigned";
    case K::CandidateFailsVerification:
      return "code_identity_candidate_verify_failed";
    case K::CandidateSignatureUnreadable:
      return "code_identity_candidate_unverifiable";
    case K::CandidateHasNoTeam:
      return "code_identity_candidate_unsigned";
    case K::TeamMismatch:
      return "code_identity_team_mismatch";
    case K::IdentifierMismatch:
      return "code_identity_identifier_mismatch";
  }
  return "code_identity_unverifiable";
}

std::string apply_code(DeploymentErrorKind kind) {
  switch (kind) {
    case DeploymentErrorKind::LockHeld:
      return "update_busy";
    case DeploymentErrorKind::StagedMismatch:
      return "update_staged_mismatch";
    case DeploymentErrorKind::SequenceNotAdvancing:
      return "update_not_newer";
    case DeploymentErrorKind::HealthCheckFailed:
      return "update_candidate_failed_health";
    default:
      return "update_apply_failed";
  }
}

std::string rollback_code(DeploymentErrorKind kind) {
  switch (kind) {
    case DeploymentErrorKind::NoPrevious:
      return "update_rollback_unavailable";
    case DeploymentErrorKind::LockHeld:
      return "update_busy";
    case DeploymentErrorKind::HealthCheckFailed:
      return "update_previous_failed_health";
    default:
      return "update_rollback_failed";
  }
}

}  // namespace

boost::asio::awaitable<Outcome> UpdateService::apply_staged(bool explicit_apply,
                                                            Blocking blocking) {
  if (!state_.staged) co_return refuse("update_nothing_staged", "nothing is staged");
  const StagedRecord staged = *state_.staged;
  if (!explicit_apply && state_.hold && state_.hold->release_sequence == staged.release_sequence) {
    co_return refuse("update_held",
                     "the staged sequence was rolled back from and is held from automatic install");
  }
  const std::uint64_t running = running_.release_sequence;
  if (staged.release_sequence < running) {
    co_return refuse("update_not_newer", "staged sequence " +
                                             std::to_string(staged.release_sequence) +
                                             " is below the running " + std::to_string(running));
  }
  if (staged.release_sequence == running) {
    co_return refuse("update_same_sequence_different_build",
                     "the staged candidate carries the running sequence");
  }
  // Every step below is file work (executables read, the tree under its lock, the probation and
  // state files) and runs through `blocking`. A stop may abandon a wait there but never the step,
  // which owns what it works on.
  const fs::path probation_path = layout_.home / "probation.json";
  auto ready = std::make_shared<std::optional<std::expected<Prepared, Refusal>>>();
  auto preparing = blocking([this, staged, probation_path, ready] {
    const auto identity =
        update_identity::verify_candidate_identity(staged.path, running_.executable);
    if (!identity) {
      *ready = refuse(std::string(identity_code(identity.error().kind)), identity.error().cause());
      return;
    }
    auto manager = ensure_seeded();
    if (!manager) {
      *ready = refuse("update_tree_unusable", manager.error());
      return;
    }
    // Written before the switch, so that a crash after it still finds the probation and the
    // automatic rollback stays armed.
    const Probation probation{.started_at = now_text(options_.clock()),
                              .into_version = staged.agent_version,
                              .into_release_sequence = staged.release_sequence,
                              .into_sha256 = staged.sha256,
                              .launches = 0};
    auto written = write_probation_file(probation_path, probation);
    if (!written) {
      *ready = refuse("update_probation_unwritable", written.error());
      return;
    }
    report_durability(options_.emit, probation_path, *written);
    *ready = Prepared{.tree = std::move(*manager),
                      .basis = std::string(update_identity::basis_word(*identity))};
  });
  const auto prepared = co_await std::move(preparing);
  if (!*ready) co_return refuse("update_apply_failed", unfinished("apply", prepared));
  if (!**ready) co_return std::unexpected(std::move((*ready)->error()));
  const deployment::StagedArtifact artifact{.path = staged.path,
                                            .sha256 = staged.sha256,
                                            .size_bytes = staged.size_bytes,
                                            .agent_version = staged.agent_version,
                                            .os = "linux",
                                            .arch = "x86_64",
                                            .source_sha = staged.source_sha,
                                            .release_sequence = staged.release_sequence};

  activity_ = "applying";
  auto receipt = std::make_shared<std::optional<Receipt>>();
  auto job = blocking(
      [receipt, tree = (*ready)->value().tree, artifact] { *receipt = tree.apply(artifact); });
  const auto applied = co_await std::move(job);
  activity_ = "idle";

  auto finished = std::make_shared<std::optional<Outcome>>();
  auto finishing = blocking([this, receipt, staged, probation_path, explicit_apply,
                             basis = (*ready)->value().basis, finished, applied] {
    *finished = finish_apply(*receipt, staged, probation_path, basis, explicit_apply, applied);
  });
  const auto ended = co_await std::move(finishing);
  if (!*finished) co_return refuse("update_apply_failed", unfinished("apply", ended));
  co_return std::move(**finished);
}

Outcome UpdateService::finish_apply(const std::optional<Receipt>& receipt,
                                    const StagedRecord& staged, const fs::path& probation_path,
                                    const std::string& basis, bool explicit_apply,
                                    const BlockingEnd& applied) {
  auto drop_probation_unless_switched = [&] {
    auto current = layout_.current_executable();
    const bool switched = current && sha256_of(*current) == staged.sha256;
    if (!switched) (void)kelvo_support::file_access::remove_file(probation_path);
  };
  if (!receipt) {
    drop_probation_unless_switched();
    return refuse("update_apply_failed", unfinished("apply", applied));
  }
  if (!*receipt) {
    drop_probation_unless_switched();
    return refuse(apply_code(receipt->error().kind), receipt->error().message());
  }
  const deployment::DeploymentReceipt done = **receipt;
  refresh_tree();
  if (done.outcome == "already_active") {
    (void)kelvo_support::file_access::remove_file(probation_path);
    return refuse("update_already_active", "the tree already holds this candidate as active");
  }
  auto current = layout_.current_executable();
  if (!current) return refuse("update_tree_unusable", current.error());

  boost::json::value previous_version = nullptr;
  boost::json::value previous_sequence = nullptr;
  if (done.previous_version) previous_version = *done.previous_version;
  if (done.previous_release_sequence) previous_sequence = *done.previous_release_sequence;
  emit("update-applied", {{"agentVersion", done.agent_version},
                          {"releaseSequence", done.release_sequence},
                          {"sha256", done.sha256},
                          {"previousVersion", previous_version},
                          {"previousReleaseSequence", previous_sequence},
                          {"codeIdentityBasis", basis},
                          {"explicit", explicit_apply}});
  state_.staged.reset();
  state_.available.reset();
  if (explicit_apply && state_.hold && state_.hold->release_sequence == done.release_sequence) {
    state_.hold.reset();
  }
  record_outcome("applied", std::nullopt);
  persist();
  return ExecRequest{.into = *current,
                     .version = done.agent_version,
                     .release_sequence = done.release_sequence,
                     .launched_via = std::string(launched_via_text(LaunchedVia::Restart))};
}

boost::asio::awaitable<Outcome> UpdateService::rollback(Blocking blocking) {
  // As in an apply, the steps are file work run through `blocking` and own what they use.
  struct From {
    deployment::DeploymentManager tree;
    deployment::DeploymentReceipt status;
  };
  auto found = std::make_shared<std::optional<std::expected<From, Refusal>>>();
  auto finding = blocking([this, found] {
    auto manager = layout_.manager({}, options_.emit);
    if (!manager) {
      *found = refuse("update_tree_unusable", manager.error());
      return;
    }
    if (!kelvo_support::file_access::status(layout_.current,
                                            kelvo_support::file_access::Links::Follow)) {
      *found =
          refuse("update_rollback_unavailable", "no-previous-artifact: nothing was ever applied");
      return;
    }
    auto second = layout_.manager({}, options_.emit);
    if (!second) {
      *found = refuse("update_tree_unusable", second.error());
      return;
    }
    const auto status = second->status();
    if (!status) {
      *found = refuse("update_tree_unusable", status.error().message());
      return;
    }
    *found = From{.tree = std::move(*manager), .status = *status};
  });
  const auto looked = co_await std::move(finding);
  if (!*found) co_return refuse("update_rollback_failed", unfinished("status", looked));
  if (!**found) co_return std::unexpected(std::move((*found)->error()));
  const deployment::DeploymentReceipt from = (*found)->value().status;
  if (!from.previous_release_sequence) {
    co_return refuse("update_rollback_unavailable", "no-previous-artifact");
  }

  activity_ = "rolling-back";
  auto rolled = std::make_shared<std::optional<Receipt>>();
  auto job = blocking([rolled, tree = (*found)->value().tree] { *rolled = tree.rollback(); });
  const auto rolling = co_await std::move(job);
  activity_ = "idle";
  if (!*rolled) co_return refuse("update_rollback_failed", unfinished("rollback", rolling));
  if (!**rolled) {
    co_return refuse(rollback_code((*rolled)->error().kind), (*rolled)->error().message());
  }

  auto finished = std::make_shared<std::optional<Outcome>>();
  auto finishing =
      blocking([this, from, to = ***rolled, finished] { *finished = finish_rollback(from, to); });
  const auto ended = co_await std::move(finishing);
  if (!*finished) co_return refuse("update_rollback_failed", unfinished("rollback", ended));
  co_return std::move(**finished);
}

Outcome UpdateService::finish_rollback(const deployment::DeploymentReceipt& from,
                                       const deployment::DeploymentReceipt& to) {
  (void)kelvo_support::file_access::remove_file(layout_.home / "probation.json");
  probation_.reset();
  refresh_tree();
  state_.hold = HoldRecord{from.release_sequence, "rolled-back", now_text(options_.clock())};
  state_.staged.reset();
  emit("update-rolled-back",
       {{"from", boost::json::object{{"releaseSequence", from.release_sequence},
                                     {"version", from.agent_version}}},
        {"to", boost::json::object{{"releaseSequence", to.release_sequence},
                                   {"version", to.agent_version}}},
        {"held", from.release_sequence}});
  record_outcome("rolled_back", std::nullopt);
  persist();
  auto current = layout_.current_executable();
  if (!current) return refuse("update_tree_unusable", current.error());
  return ExecRequest{.into = *current,
                     .version = to.agent_version,
                     .release_sequence = to.release_sequence,
                     .launched_via = std::string(launched_via_text(LaunchedVia::Rollback))};
}

}  // namespace kelvo_agent::updater
