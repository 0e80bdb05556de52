#include <thread>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/updater/updater.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::updater {

namespace bj = boost::json;
using contribution::UpdateMode;

namespace {

template <class R>
bj::value or_null(const std::optional<R>& record) {
  if (!record) return nullptr;
  return value_form(*record);
}

bj::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::value(*text);
}

std::string_view mode_word(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Off:
      return "off";
    case UpdateMode::Notify:
      return "notify";
    case UpdateMode::Auto:
      return "auto";
  }
  return "notify";
}

std::string_view mode_basis(const contribution::PolicyState& policy) {
  if (policy.status == contribution::PolicyStatus::Invalid) return "policy-invalid";
  if (policy.status == contribution::PolicyStatus::Loaded && policy.policy &&
      policy.policy->updates) {
    return "explicit";
  }
  return "absent-default";
}

}  // namespace

bj::object UpdateService::view(const contribution::PolicyState& policy) const {
  namespace update = kelvo_agent_core::update;
  const UpdateMode mode = update_mode(policy);
  bj::object out;
  out["mode"] = mode_word(mode);
  out["modeBasis"] = mode_basis(policy);
  out["origin"] = lane_.origin ? bj::value(*lane_.origin) : bj::value(nullptr);
  out["originError"] = lane_.origin ? bj::value(nullptr) : bj::value(bounded(lane_.origin.error()));
  const auto& anchor = lane_.trust_anchor;
  out["trustAnchor"] = anchor ? "configured" : "missing";
  out["trustAnchorSource"] =
      anchor
          ? bj::value(anchor->source == update::TrustAnchorSource::InstalledFile ? "installed-file"
                                                                                 : "env-path")
          : bj::value(nullptr);
  out["trustAnchorSha256"] = anchor ? bj::value(anchor->sha256) : bj::value(nullptr);
  out["trustAnchorError"] = anchor ? bj::value(nullptr) : bj::value(bounded(anchor.error()));
  out["transport"] = text_or_null(transport());
  out["ring"] = lane_.ring;
  out["homeError"] = home_error_ ? bj::value(bounded(*home_error_)) : bj::value(nullptr);
  out["checkIntervalSeconds"] = lane_.check_interval_seconds;
  out["developmentInterval"] = lane_.check_interval_seconds < 300;
  bj::value next = nullptr;
  if (mode != UpdateMode::Off) {
    const std::string text = next_check_at_.to_rfc3339();
    if (!text.empty()) next = text;
  }
  out["nextAutomaticCheckAt"] = next;
  out["lastCheckAt"] = text_or_null(state_.last_check_at);
  out["lastOutcome"] = outcome_view(state_.last_outcome);
  out["available"] = or_null(state_.available);
  out["staged"] = or_null(state_.staged);
  out["active"] = tree_active_ ? bj::value(*tree_active_) : bj::value(nullptr);
  out["previous"] = tree_previous_ ? bj::value(*tree_previous_) : bj::value(nullptr);
  out["hold"] = or_null(state_.hold);
  out["probation"] = or_null(probation_);
  out["state"] = activity_;
  bj::value installed_version = nullptr;
  if (installed_package_version_) installed_version = *installed_package_version_;
  out["appUpdate"] = bj::object{{"staged", or_null(state_.app_update.staged)},
                                {"lastOutcome", outcome_view(state_.app_update.last_outcome)},
                                {"appliesVia", "not-applicable"},
                                {"installedReleaseSequence", installed_release_sequence_},
                                {"installedPackageVersion", installed_version},
                                {"fetchesByItself", false},
                                {"daemonLaneLeftToAppPackage", false}};
  return out;
}

bj::object respond(std::string_view verb, control::ControlState& state) {
  const auto& verbs = control::kUpdateRequestVerbs;
  const auto found = std::ranges::find(verbs, verb);
  if (found == verbs.end()) return control::error_response("unknown_control_verb");
  const bool newly = state.request_update(static_cast<std::size_t>(found - verbs.begin()));
  const auto views = state.updates_view();
  return bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                    {"status", "ok"},
                    {"verb", verb},
                    {"queued", true},
                    {"alreadyPending", !newly},
                    {"updates", views.updates},
                    {"software", views.software}};
}

std::expected<bj::value, std::string> socket_request(const fs::path& socket_path,
                                                     std::string_view verb) {
  return control_client::ask_daemon(socket_path, bj::object{{"verb", verb}},
                                    std::chrono::seconds(30), 1'048'576);
}

namespace {

constexpr std::string_view kUsage =
    "usage: lumaveste-agent update status|check|stage|apply|rollback|restart|app-stage";
constexpr std::string_view kNotBack =
    "the daemon did not come back as another executable within 60 s \u2014 read its receipts";

bj::value member(const bj::value& answer, std::string_view key) {
  if (const auto* object = answer.if_object()) {
    if (const auto* found = object->if_contains(key)) return *found;
  }
  return nullptr;
}

bool same_executable(const bj::value& before, const bj::value& after) {
  return member(before, "launchedVia") == member(after, "launchedVia") &&
         member(before, "executablePath") == member(after, "executablePath");
}

// The service's last outcome as a status answer shows it.
bj::value last_outcome(const bj::value& status) {
  return member(member(status, "updates"), "lastOutcome");
}

// Whether `outcome` is the daemon turning the request down: an apply, rollback or restart that
// fails records an "update_" code (or "exec_failed") when it is served, not before `asked_at`.
bool refusal_since(const bj::value& outcome, const bj::value& before,
                   const kelvo_support::Timestamp& asked_at) {
  if (outcome == before) return false;
  const bj::value code_value = member(outcome, "code");
  const bj::value at_value = member(outcome, "at");
  const auto* code = code_value.if_string();
  const auto* at = at_value.if_string();
  if (code == nullptr || at == nullptr) return false;
  if (!code->starts_with("update_") && *code != "exec_failed") return false;
  const auto when = kelvo_support::Timestamp::parse_rfc3339(*at);
  return when && when->unix_seconds() >= asked_at.unix_seconds();
}

// "the daemon refused update-apply: update_nothing_staged: nothing is staged"
std::string refusal_message(std::string_view verb, const bj::value& refusal) {
  std::string text = "the daemon refused " + std::string(verb);
  for (const std::string_view key : {"code", "cause"}) {
    const bj::value part = member(refusal, key);
    if (const auto* words = part.if_string()) text += ": " + std::string(*words);
  }
  return text;
}

}  // namespace

CommandOutput command(const std::vector<std::string>& arguments,
                      const kelvo_support::environment::EnvLookup& environment,
                      RestartWatch watch) {
  const std::string word = arguments.empty() ? "status" : arguments.front();
  constexpr std::array<std::string_view, 7> kWords = {"status",   "check",   "stage",    "apply",
                                                      "rollback", "restart", "app-stage"};
  if (std::ranges::find(kWords, word) == kWords.end()) {
    return {std::nullopt, std::string(kUsage)};
  }
  auto socket = package_update::control_socket_path(environment);
  if (!socket) return {std::nullopt, std::move(socket.error())};
  auto status = socket_request(*socket, "status");
  if (!status) return {std::nullopt, std::move(status.error())};
  if (word == "status") {
    // Without its views the status says nothing of the update: a record of nulls would read as
    // an update service with nothing to report.
    if (auto lacking =
            control_client::lacking_record(*socket, "status", *status, {"software", "updates"})) {
      return {std::nullopt, std::move(*lacking)};
    }
    const bj::object record{{"schemaVersion", "kelvo.agent-update-cli/1"},
                            {"software", member(*status, "software")},
                            {"updates", member(*status, "updates")}};
    return {kelvo_support::json::write_sorted(record), std::nullopt};
  }
  const std::string verb = word == "app-stage" ? "app-update-stage" : "update-" + word;
  // Null when the status lacks it or was refused: the verb is still sent, and a watch takes only
  // an answer that names its executable for the one it came back as.
  const bj::value before = member(*status, "software");
  const bj::value outcome_before = last_outcome(*status);
  const auto asked_at = kelvo_support::Timestamp::now();
  auto answer = socket_request(*socket, verb);
  if (!answer) return {std::nullopt, std::move(answer.error())};
  if (word == "check" || word == "stage" || word == "app-stage") {
    // Printed as it came, a refusal included: a script reads the answer's own status.
    return {kelvo_support::json::write_sorted(*answer), std::nullopt};
  }
  // A refusal comes back at once and nothing will restart: printed as it came, and a failure.
  if (member(*answer, "status") == bj::value("refused")) {
    return {kelvo_support::json::write_sorted(*answer), refusal_message(verb, *answer)};
  }
  bj::value restarted_into = nullptr;
  bj::value refusal = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + watch.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        watch.step, std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())));
    auto again = socket_request(*socket, "status");
    if (!again) continue;
    // The daemon serves the request at its next tick; a refusal recorded then will not restart.
    if (bj::value outcome = last_outcome(*again);
        refusal_since(outcome, outcome_before, asked_at)) {
      refusal = std::move(outcome);
      break;
    }
    bj::value after = member(*again, "software");
    // A daemon still starting answers before it knows how it was launched; taking that
    // placeholder for the new executable would end the watch with nothing to show.
    if (member(after, "launchedVia").is_null()) continue;
    if (!same_executable(before, after)) {
      restarted_into = std::move(after);
      break;
    }
  }
  const bool back = !restarted_into.is_null();
  bj::object record{{"schemaVersion", "kelvo.agent-update-cli/1"},
                    {"verb", verb},
                    {"queued", member(*answer, "queued")},
                    {"before", before},
                    {"restartedInto", restarted_into},
                    {"outcome", back ? bj::value("restarted") : bj::value(kNotBack)}};
  if (!refusal.is_null()) {
    record["outcome"] = "refused";
    record["refusal"] = refusal;
    return {kelvo_support::json::write_sorted(record), refusal_message(verb, refusal)};
  }
  return {kelvo_support::json::write_sorted(record), std::nullopt};
}

std::vector<control::VerbRow> verb_rows() {
  const control::VerbHandler handler = [](control::VerbCall& call) -> control::Routed {
    return respond(call.verb, call.state);
  };
  return {
      {.verb = "update-", .match = control::VerbMatch::Prefix, .pool = {}, .handler = handler},
      {.verb = "app-update-", .match = control::VerbMatch::Prefix, .pool = {}, .handler = handler}};
}

}  // namespace kelvo_agent::updater
