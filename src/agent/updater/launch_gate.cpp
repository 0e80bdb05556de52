#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/durable_write.hpp"
#include "agent/lanes/update_identity.hpp"
#include "agent/updater/updater.hpp"
#include "support/file_access.hpp"

namespace kelvo_agent::updater {

namespace {

using deployment::DeploymentErrorKind;

std::string_view revert_cause(DeploymentErrorKind kind) {
  switch (kind) {
    case DeploymentErrorKind::NoPrevious:
      return "no-previous-artifact";
    case DeploymentErrorKind::LockHeld:
      return "update-busy";
    case DeploymentErrorKind::HealthCheckFailed:
      return "previous-failed-health";
    default:
      return "deployment-error";
  }
}

// The revert holds the release that did not stabilise, so that the automatic mode does not stage
// and apply it again at once.
void hold_release(const Layout& layout, std::uint64_t sequence) {
  const fs::path path = layout.home / "updater-state.json";
  UpdaterState state;
  if (auto loaded = read_state_file(path);
      loaded && *loaded && (*loaded)->schema_version == kStateTag) {
    state = std::move(**loaded);
  }
  state.hold = HoldRecord{sequence, "did-not-stabilize", now_text()};
  if (state.staged && state.staged->release_sequence == sequence) state.staged.reset();
  (void)write_state_file(path, state);
}

}  // namespace

bool runs_probation_artifact(const Layout& layout, const RunningIdentity& running,
                             const Probation& probation) {
  auto current = layout.current_executable();
  return current && same_file(*current, running.executable) &&
         sha256_of(*current) == probation.into_sha256;
}

std::optional<ExecRequest> launch_gate(const fs::path& state_directory, GateOptions options) {
  const auto& emit = options.emit;
  const RunningIdentity running =
      options.running ? *options.running : RunningIdentity::sense(options.environment);
  auto launch = running.view();
  launch["pid"] = static_cast<std::int64_t>(::getpid());
  emit("launch", launch);

  const Layout layout = Layout::at(resolve_home(state_directory, options.environment));
  if (!kelvo_support::file_access::status(layout.home, kelvo_support::file_access::Links::Follow)) {
    return std::nullopt;
  }

  const fs::path probation_path = layout.home / "probation.json";
  std::optional<Probation> probation;
  if (auto read = read_probation_file(probation_path); !read) {
    emit("update-probation-unreadable", {{"error", bounded(read.error())}});
    (void)kelvo_support::file_access::remove_file(probation_path);
  } else {
    probation = std::move(*read);
  }

  // A probation speaks only for the artifact it names: an apply that never switched, or a
  // switch that was undone, leaves a record that no start should count or revert.
  if (probation) {
    if (auto manager = layout.manager(options.observer, emit)) {
      auto status = manager->status();
      if (status && status->sha256 != probation->into_sha256) {
        (void)kelvo_support::file_access::remove_file(probation_path);
        probation.reset();
      }
    }
  }

  bool revert_failed = false;
  if (probation && probation->launches != 0) {
    auto manager = layout.manager(options.observer, emit);
    if (!manager) {
      emit("update-revert-failed",
           {{"cause", "deployment-tree-unusable"}, {"error", bounded(manager.error())}});
      revert_failed = true;
    } else if (auto rolled = manager->rollback(); !rolled) {
      emit("update-revert-failed",
           {{"cause", revert_cause(rolled.error().kind)}, {"error", bounded(rolled.error().message())}});
      revert_failed = true;
    } else {
      (void)kelvo_support::file_access::remove_file(probation_path);
      hold_release(layout, probation->into_release_sequence);
      emit("update-reverted",
           {{"cause", "did-not-stabilize"},
            {"from", boost::json::object{{"releaseSequence", probation->into_release_sequence},
                                         {"version", probation->into_version}}},
            {"to", boost::json::object{{"releaseSequence", rolled->release_sequence},
                                       {"version", rolled->agent_version}}}});
      auto current = layout.current_executable();
      if (current && !same_file(*current, running.executable)) {
        return ExecRequest{.into = *current,
                           .version = rolled->agent_version,
                           .release_sequence = rolled->release_sequence,
                           .launched_via = std::string(launched_via_text(LaunchedVia::Rollback))};
      }
    }
  } else if (probation && runs_probation_artifact(layout, running, *probation)) {
    // Only the probation's own executable spends its one start; an older one (a failed exec,
    // a kill before it) goes on to the trampoline below.
    Probation counted = *probation;
    counted.launches = 1;
    auto written = write_probation_file(probation_path, counted);
    if (!written) {
      emit("update-probation-unwritable", {{"error", bounded(written.error())}});
    } else {
      report_durability(emit, probation_path, *written);
    }
  }

  if (running.launched_via != LaunchedVia::Direct) return std::nullopt;
  auto current = layout.current_executable();
  if (!current || same_file(*current, running.executable)) return std::nullopt;
  auto manager = layout.manager(options.observer, emit);
  if (!manager) return std::nullopt;
  auto status = manager->status();
  if (!status) {
    emit("update-trampoline-refused",
         {{"cause", "deployment-tree-unusable"}, {"error", bounded(status.error().message())}});
    return std::nullopt;
  }
  if (status->release_sequence <= running.release_sequence) return std::nullopt;
  // After a failed revert the tree still holds the release that did not stabilise.
  if (revert_failed && probation && status->sha256 == probation->into_sha256) return std::nullopt;
  const auto identity = update_identity::verify_candidate_identity(*current, running.executable);
  if (!identity) {
    emit("update-trampoline-refused",
         {{"cause", "code_identity_unverifiable"}, {"detail", bounded(identity.error().cause())}});
    return std::nullopt;
  }
  emit("update-trampoline",
       {{"codeIdentityBasis", update_identity::basis_word(*identity)},
        {"from", boost::json::object{{"path", running.executable.string()},
                                     {"releaseSequence", running.release_sequence}}},
        {"into", boost::json::object{{"path", current->string()},
                                     {"releaseSequence", status->release_sequence},
                                     {"version", status->agent_version}}}});
  return ExecRequest{.into = *current,
                     .version = status->agent_version,
                     .release_sequence = status->release_sequence,
                     .launched_via = std::string(launched_via_text(LaunchedVia::Trampoline))};
}

}  // namespace kelvo_agent::updater
