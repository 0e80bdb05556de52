#include "agent/readiness/readiness.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "agent/membership/membership_record.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::readiness {
namespace {

using kelvo_support::json::member_or_null;

namespace bj = boost::json;

constexpr std::size_t kSentenceChars = 240;
constexpr std::size_t kModelRows = 32;

std::optional<std::string_view> string_of(const bj::value& value) {
  if (const auto* text = value.if_string()) return std::string_view(*text);
  return std::nullopt;
}

std::optional<std::uint64_t> count_of(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

bool is_chat(const bj::value& model) {
  const auto kind = string_of(member_or_null(model, "kind"));
  return !kind || *kind == "chat";
}

bool needs_more_nodes(const bj::value& model) {
  return string_of(member_or_null(member_or_null(model, "fit"), "verdict")) == "needs-more-nodes";
}

bool serving(const bj::value& model) {
  return string_of(member_or_null(member_or_null(model, "availability"), "state")) == "serving";
}

template <class T>
const T* answered(const HubRead<T>& read) {
  if (const auto* done = std::get_if<Answered<T>>(&read)) return &done->value;
  return nullptr;
}

template <class T>
std::string_view read_word(const HubRead<T>& read) {
  if (std::holds_alternative<Answered<T>>(read)) return "answered";
  if (std::holds_alternative<Refused>(read)) return "refused";
  return "unreachable";
}

bj::value optional_bool(const std::optional<bool>& value) {
  if (value) return *value;
  return nullptr;
}

bj::value optional_text(const std::optional<std::string>& value) {
  if (value) return bj::string(*value);
  return nullptr;
}

std::string phrase_of(std::string_view reason) {
  if (reason == "not-idle") return "it is in use, and your idle rule waits";
  if (reason == "on-battery") return "it is on battery, and your rule says mains only";
  if (reason == "battery-low") return "its battery is below the floor you set";
  if (reason == "thermal-throttled") return "it is thermally throttled (never waived)";
  if (reason == "local-time-unknown") return "its local time cannot be read for your active hours";
  if (reason == "outside-active-hours") return "it is outside the active hours you set";
  if (reason == "away-via-mesh-tunnel") return "it is away, reached over the mesh tunnel";
  constexpr std::string_view kUnknown = "-unknown";
  const bool unsensed = reason.size() >= 8 && reason.ends_with(kUnknown);
  std::string_view stem = reason;
  if (unsensed) {
    while (stem.ends_with(kUnknown)) stem.remove_suffix(kUnknown.size());
  }
  std::string spaced(stem);
  std::ranges::replace(spaced, '-', ' ');
  if (unsensed) return "the daemon cannot sense " + spaced + " here";
  return spaced;
}

// Everything the checks share, derived once from the inputs.
struct Context {
  const DeviceFacts& device;
  const PoolFacts& pool;
  Severity contributor = Severity::Blocking;
  std::string link_state;
  std::string address;
  std::string log_hint;
  bj::value log, error_log;
};

Context context_of(const DeviceFacts& device, const PoolFacts& pool) {
  Context context{.device = device,
                  .pool = pool,
                  .contributor = Severity::Blocking,
                  .link_state = {},
                  .address = {},
                  .log_hint = {},
                  .log = nullptr,
                  .error_log = nullptr};
  const auto* availability = answered(pool.availability);
  const auto ai_ready =
      availability
          ? count_of(member_or_null(
                member_or_null(member_or_null(*availability, "categories"), "ai"), "ready"))
          : std::nullopt;
  context.contributor = ai_ready.value_or(0) > 0 ? Severity::Attention : Severity::Blocking;
  context.link_state =
      std::string(string_of(member_or_null(device.hub, "state")).value_or("unknown"));
  if (auto asked = string_of(member_or_null(device.hub, "askedUrl"))) {
    context.address = std::string(*asked);
  } else {
    context.address = std::string(string_of(member_or_null(device.hub, "url")).value_or("?"));
  }
  if (!device.hosts_hub) {
    context.log_hint = "; its owner's machine has the log.";
  } else if (!device.hub_log) {
    context.log_hint = ".";
  } else if (!device.hub_error_log) {
    context.log_hint = "; the hub writes its log to " + *device.hub_log + ".";
  } else {
    context.log_hint = "; the hub writes its log to " + *device.hub_log + ", and its errors to " +
                       *device.hub_error_log + " beside it.";
  }
  if (device.hosts_hub) {
    context.log = optional_text(device.hub_log);
    context.error_log = optional_text(device.hub_error_log);
  }
  return context;
}

Finding with_severity(Finding found, Severity severity) {
  found.severity = severity;
  return found;
}

std::optional<Finding> policy_check(const Context& c) {
  const auto& status = c.device.policy_status;
  if (status == "loaded") return std::nullopt;
  if (status.empty()) {
    return with_severity(
        finding("daemon_starting",
                "Lumaveste is still starting on this machine; its first reading arrives within a "
                "tick.",
                Act::of(Act::Kind::Retry),
                bj::object{{"eligibility", c.device.eligibility}, {"policyStatus", ""}}),
        Severity::Attention);
  }
  return with_severity(
      finding("policy_missing",
              "No contribution policy exists on this machine, so it offers nothing. Recommended "
              "Setup or Customize writes one.",
              Act::open_panel("consent"), bj::object{{"policyStatus", status}}),
      c.contributor);
}

std::optional<Finding> local_network_check(const Context& c) {
  const auto& access = c.device.local_network;
  if (!access || !std::holds_alternative<local_network::Refused>(*access)) return std::nullopt;
  const bool blocking = std::holds_alternative<Unreachable>(c.pool.availability) &&
                        c.device.hub_on_local_network;
  return with_severity(
      finding("lan_permission_denied",
              "macOS is not letting Lumaveste use this network: choose Allow when macOS asks "
              "about lumaveste-agent, or turn it on under System Settings › Privacy & Security › "
              "Local Network.",
              Act::of(Act::Kind::Sentence),
              bj::object{{"access", "refused"},
                         {"hubUrl", member_or_null(c.device.hub, "url")},
                         {"lanEnabled", c.device.lan_enabled},
                         {"program", "lumaveste-agent"}}),
      blocking ? Severity::Blocking : Severity::Attention);
}

std::optional<Finding> hub_link_check(const Context& c) {
  const auto& device = c.device;
  const auto* refused = std::get_if<Refused>(&c.pool.availability);
  if ((refused && refused->status == 401 && refused->code == "device_authentication_failed") ||
      c.link_state == "credential-expired") {
    return finding(
        "credential_expired",
        "This machine's credential has expired: decommission its local state, then join with a "
        "fresh code.",
        Act::open_panel("device"),
        bj::object{{"credentialRemainingSeconds",
                    member_or_null(member_or_null(device.hub, "credential"), "remainingSeconds")},
                   {"linkState", c.link_state},
                   {"remedy",
                    "decommission this device's local state, then join with a fresh join code; "
                    "the hub answers an expired credential exactly as a revoked one"}});
  }
  if (std::holds_alternative<Answered<bj::value>>(c.pool.availability)) return std::nullopt;
  const bool kickstart = device.hub_kickstart_available && device.hosts_hub;
  if (const auto* down = std::get_if<Unreachable>(&c.pool.availability)) {
    return finding(
        "hub_unreachable",
        "The pool's hub has not answered this machine (" + c.address + ": " + down->cause + ")" +
            c.log_hint,
        Act::of(kickstart ? Act::Kind::KickstartHub : Act::Kind::Retry),
        bj::object{{"cause", down->cause},
                   {"consecutiveFailures", member_or_null(device.hub, "consecutiveFailures")},
                   {"errorLog", c.error_log},
                   {"lastAcceptedAt", member_or_null(device.hub, "lastAcceptedAt")},
                   {"lastFailure", member_or_null(device.hub, "lastFailure")},
                   {"linkState", c.link_state},
                   {"log", c.log},
                   {"nextAttemptAt", member_or_null(device.hub, "nextAttemptAt")},
                   {"url", c.address}});
  }
  if (refused->status == 403 && refused->code == "node_not_admitted") {
    return finding(
        "node_not_admitted",
        "The hub refused this machine: it is off the pool's roster, and the pool's owner "
        "re-invites it.",
        device.hosts_hub ? Act::open_panel("network") : Act::of(Act::Kind::Sentence),
        bj::object{{"attestation", device.attestation}, {"code", refused->code}, {"status", 403}});
  }
  if (refused->status == 426 && refused->code == "agent_version_not_supported") {
    return finding(
        "version_refused",
        "The hub refused this version of Lumaveste: update it, or widen the hub's allowlist.",
        device.update_act_available ? Act::of(Act::Kind::Update) : Act::open_panel("updates"),
        bj::object{{"agentVersion", member_or_null(device.software, "agentVersion")},
                   {"code", refused->code},
                   {"releaseSequence", member_or_null(device.software, "releaseSequence")},
                   {"status", 426}});
  }
  bj::value retry_after = nullptr;
  if (refused->retry_after_seconds) retry_after = *refused->retry_after_seconds;
  return finding("hub_not_ready",
                 "The pool's hub answered but is not ready (" + std::to_string(refused->status) +
                     " " + refused->code + ")" + c.log_hint,
                 Act::of(refused->status >= 500 && kickstart ? Act::Kind::KickstartHub
                                                             : Act::Kind::Retry),
                 bj::object{{"code", refused->code},
                            {"errorLog", c.error_log},
                            {"log", c.log},
                            {"retryAfterSeconds", retry_after},
                            {"status", refused->status},
                            {"url", c.address}});
}

std::optional<Finding> sharing_check(const Context& c) {
  if (c.device.lan_enabled) return std::nullopt;
  return with_severity(
      finding("lan_disabled",
              "Sharing models and files with your other computers here is off on this machine, "
              "so it cannot serve models to them.",
              Act::open_panel("consent"), bj::object{{"lanEnabled", false}}),
      c.contributor);
}

std::optional<Finding> eligibility_check(const Context& c) {
  constexpr std::string_view kPrefix = "ineligible:";
  std::string_view label = c.device.eligibility;
  if (!label.starts_with(kPrefix)) return std::nullopt;
  const auto reason = label.substr(kPrefix.size());
  if (reason == "policy-missing" || reason == "policy-invalid") return std::nullopt;
  if (reason == "policy-disabled") {
    return with_severity(
        finding("contribution_paused",
                "Contributing is paused by you: the Contribute switch is off. Nothing here is "
                "broken.",
                Act::of(Act::Kind::Sentence),
                bj::object{{"contributionEnabled", optional_bool(c.device.contribution_enabled)}}),
        c.contributor);
  }
  return with_severity(
      finding("device_not_eligible",
              "This machine withholds work right now: " + phrase_of(reason) + ".",
              Act::of(Act::Kind::Sentence), bj::object{{"cause", reason}}),
      c.contributor);
}

std::optional<Finding> nodes_check(const Context& c) {
  const auto* availability = answered(c.pool.availability);
  if (availability == nullptr) return std::nullopt;
  const auto& nodes = member_or_null(*availability, "nodes");
  if (count_of(member_or_null(nodes, "fresh")).value_or(0) == 0) {
    return finding("no_live_node",
                   "No machine in this pool is live right now, so nothing can answer.",
                   Act::open_panel("network"),
                   bj::object{{"freshnessSeconds", 15},
                              {"light", member_or_null(*availability, "light")},
                              {"nodes", nodes}});
  }
  if (count_of(member_or_null(nodes, "eligible")).value_or(0) == 0) {
    return finding("no_capacity",
                   "Every live machine in this pool is busy or withholding capacity; an ask would "
                   "wait in the queue.",
                   Act::of(Act::Kind::Retry),
                   bj::object{{"light", member_or_null(*availability, "light")}, {"nodes", nodes}});
  }
  return std::nullopt;
}

Act fit_act(const bj::value& model) {
  const auto cause = string_of(member_or_null(member_or_null(model, "fit"), "cause"));
  if (cause == "no_candidates") return Act::open_panel("network");
  if (cause == "not_lan_neighbors") return Act::open_panel("consent");
  if (cause == "insufficient_storage_budget") return Act::open_panel("storage");
  return Act::of(Act::Kind::Sentence);
}

std::optional<Finding> listed_models_check(const Context& c, const ModelsRead& read) {
  std::vector<const bj::value*> chat;
  for (const auto& model : read.models) {
    if (is_chat(model)) chat.push_back(&model);
  }
  if (chat.empty()) {
    const bool home = c.device.citizenship == Citizenship::Home;
    return finding("no_model_installed",
                   home ? "No model is installed on this pool. Install one from the catalog under "
                          "Intelligence; the button names its licence."
                        : "No model is installed on this pool; its owner installs one.",
                   home ? Act::open_panel("intelligence") : Act::of(Act::Kind::Sentence),
                   bj::object{{"modelsListed", read.models.size()},
                              {"notInstalledCount", read.not_installed_count}});
  }
  if (std::ranges::all_of(chat, [](const bj::value* m) { return needs_more_nodes(*m); })) {
    const bj::value* smallest = nullptr;
    std::uint64_t smallest_size = 0;
    for (const auto* model : chat) {
      const auto size = count_of(member_or_null(*model, "sizeBytes"))
                            .value_or(std::numeric_limits<std::uint64_t>::max());
      if (smallest == nullptr || size < smallest_size) {
        smallest = model;
        smallest_size = size;
      }
    }
    const auto& m = *smallest;
    const auto cause = string_of(member_or_null(member_or_null(m, "fit"), "cause"));
    return finding(
        "model_needs_more_nodes",
        std::string(string_of(member_or_null(m, "name")).value_or("the model")) + ": " +
            std::string(string_of(member_or_null(m, "fitSummary"))
                            .value_or("does not fit the pool's live nodes")) +
            ".",
        fit_act(m),
        bj::object{{"cause", cause.value_or("unknown")},
                   {"model", bj::object{{"digest", member_or_null(m, "digest")},
                                        {"name", member_or_null(m, "name")},
                                        {"sizeBytes", member_or_null(m, "sizeBytes")}}}});
  }
  if (std::ranges::any_of(chat, [](const bj::value* m) { return serving(*m); })) return std::nullopt;
  const auto& m =
      **std::ranges::find_if(chat, [](const bj::value* entry) { return !needs_more_nodes(*entry); });
  return with_severity(
      finding("model_cold",
              std::string(string_of(member_or_null(m, "name")).value_or("The model")) +
                  " is installed but no live machine holds its file yet; the first answer waits "
                  "for the fetch.",
              Act::of(Act::Kind::Retry),
              bj::object{{"model", bj::object{{"digest", member_or_null(m, "digest")},
                                              {"name", member_or_null(m, "name")}}},
                         {"state", member_or_null(member_or_null(m, "availability"), "state")}}),
      Severity::Attention);
}

std::optional<Finding> models_check(const Context& c) {
  if (const auto* read = answered(c.pool.models)) return listed_models_check(c, *read);
  if (!std::holds_alternative<Answered<bj::value>>(c.pool.availability)) return std::nullopt;
  constexpr std::string_view kLead = "The pool answered but its model list did not (";
  if (const auto* refused = std::get_if<Refused>(&c.pool.models)) {
    return with_severity(
        finding("hub_not_ready",
                std::string(kLead) + std::to_string(refused->status) + " " + refused->code + ").",
                Act::of(Act::Kind::Retry),
                bj::object{{"code", refused->code}, {"read", "models"}, {"status", refused->status}}),
        Severity::Attention);
  }
  const auto& down = std::get<Unreachable>(c.pool.models);
  return with_severity(finding("hub_not_ready", std::string(kLead) + down.cause + ").",
                               Act::of(Act::Kind::Retry),
                               bj::object{{"cause", down.cause}, {"read", "models"}}),
                       Severity::Attention);
}

std::optional<Finding> probation_check(const Context& c) {
  const auto& probation = member_or_null(c.device.updates, "probation");
  if (!probation.is_object()) return std::nullopt;
  return with_severity(
      finding("update_probation",
              "Lumaveste updated recently and is on probation; do not restart it until it settles.",
              Act::of(Act::Kind::Sentence), bj::object{{"probation", probation}}),
      Severity::Attention);
}

bj::value availability_value(const HubRead<bj::value>& read) {
  const auto* a = answered(read);
  bj::value cause = nullptr;
  if (const auto* refused = std::get_if<Refused>(&read)) cause = bj::string(refused->code);
  if (const auto* down = std::get_if<Unreachable>(&read)) cause = bj::string(down->cause);
  bj::value ai_ready = nullptr;
  if (a != nullptr) {
    if (auto ready = count_of(
            member_or_null(member_or_null(member_or_null(*a, "categories"), "ai"), "ready")))
      ai_ready = *ready;
  }
  return bj::object{{"aiReady", ai_ready},
                    {"at", a ? member_or_null(*a, "at") : bj::value()},
                    {"cause", cause},
                    {"light", a ? member_or_null(*a, "light") : bj::value()},
                    {"nodes", a ? member_or_null(*a, "nodes") : bj::value()},
                    {"read", read_word(read)}};
}

bj::value models_value(const HubRead<ModelsRead>& read) {
  const auto* listing = answered(read);
  std::uint64_t count = 0, serving_count = 0, ready = 0;
  bj::array rows;
  if (listing != nullptr) {
    for (const auto& m : listing->models) {
      if (!is_chat(m)) continue;
      ++count;
      if (serving(m)) ++serving_count;
      if (!needs_more_nodes(m)) ++ready;
      if (rows.size() < kModelRows) {
        rows.push_back(
            bj::object{{"cause", member_or_null(member_or_null(m, "fit"), "cause")},
                       {"digest", member_or_null(m, "digest")},
                       {"name", member_or_null(m, "name")},
                       {"sizeBytes", member_or_null(m, "sizeBytes")},
                       {"state", member_or_null(member_or_null(m, "availability"), "state")},
                       {"verdict", member_or_null(member_or_null(m, "fit"), "verdict")}});
      }
    }
  }
  return bj::object{
      {"count", listing ? bj::value(count) : bj::value()},
      {"notInstalledCount", listing ? bj::value(listing->not_installed_count) : bj::value()},
      {"read", read_word(read)},
      {"ready", ready},
      {"rows", std::move(rows)},
      {"serving", serving_count}};
}

bj::value local_network_value(const std::optional<LocalNetworkAccess>& access) {
  if (!access) return nullptr;
  if (std::holds_alternative<local_network::Allowed>(*access)) return bj::object{{"access", "allowed"}};
  if (std::holds_alternative<local_network::Refused>(*access)) return bj::object{{"access", "refused"}};
  return bj::object{{"access", "unread"},
                    {"cause", kelvo_support::text::first_chars(
                                  std::get<local_network::Unread>(*access).reason, kSentenceChars)}};
}

bj::value device_value(const Context& c) {
  const auto& d = c.device;
  return bj::object{
      {"agentVersion", member_or_null(d.software, "agentVersion")},
      {"attestation", bj::object{{"enrolled", member_or_null(d.attestation, "enrolled")},
                                 {"tier", member_or_null(d.attestation, "tier")}}},
      {"citizenship", membership::citizenship_word(d.citizenship)},
      {"contributionEnabled", optional_bool(d.contribution_enabled)},
      {"eligibility", d.eligibility},
      {"hostsHub", d.hosts_hub},
      {"hub", bj::object{{"askedUrl", member_or_null(d.hub, "askedUrl")},
                         {"credentialRemainingSeconds",
                          member_or_null(member_or_null(d.hub, "credential"), "remainingSeconds")},
                         {"lastAcceptedAt", member_or_null(d.hub, "lastAcceptedAt")},
                         {"lastFailure", member_or_null(d.hub, "lastFailure")},
                         {"state", c.link_state},
                         {"url", member_or_null(d.hub, "url")}}},
      {"lanEnabled", d.lan_enabled},
      {"localNetwork", local_network_value(d.local_network)},
      {"nodeId", d.node_id.to_string()},
      {"policyStatus", d.policy_status},
      {"releaseSequence", member_or_null(d.software, "releaseSequence")},
      {"updates", bj::object{{"available", member_or_null(d.updates, "available")},
                             {"probation", member_or_null(d.updates, "probation").is_object()},
                             {"staged", member_or_null(d.updates, "staged")}}}};
}

}  // namespace

std::string_view severity_text(Severity severity) {
  return severity == Severity::Blocking ? "blocking" : "attention";
}

std::string_view verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ready:
      return "ready";
    case Verdict::Attention:
      return "attention";
    case Verdict::NotReady:
      break;
  }
  return "not-ready";
}

bj::value Act::view() const {
  switch (kind) {
    case Kind::OpenPanel:
      return bj::object{{"kind", "open-panel"}, {"panel", panel}};
    case Kind::KickstartHub:
      return bj::object{{"kind", "kickstart-hub"}};
    case Kind::Update:
      return bj::object{{"kind", "update"},
                        {"steps", bj::array{"update-check", "update-stage", "update-apply"}}};
    case Kind::Sentence:
      return bj::object{{"kind", "sentence"}};
    case Kind::Retry:
      break;
  }
  return bj::object{{"kind", "retry"}};
}

Finding finding(std::string_view code, std::string_view sentence, Act act,
                boost::json::value details) {
  return Finding{.act = act,
                 .sentence = kelvo_support::text::first_chars(sentence, kSentenceChars),
                 .details = std::move(details),
                 .code = code,
                 .severity = Severity::Blocking};
}

Readiness fold(DeviceFacts device, PoolFacts pool) {
  const Context c = context_of(device, pool);
  Readiness result;
  for (auto check : {policy_check, local_network_check, hub_link_check, sharing_check,
                     eligibility_check, nodes_check, models_check, probation_check}) {
    if (auto found = check(c)) result.findings.push_back(std::move(*found));
  }
  const bool blocking = std::ranges::any_of(
      result.findings, [](const Finding& f) { return f.severity == Severity::Blocking; });
  result.verdict = blocking                   ? Verdict::NotReady
                   : result.findings.empty() ? Verdict::Ready
                                             : Verdict::Attention;
  result.device = device_value(c);
  result.pool = bj::object{{"availability", availability_value(pool.availability)},
                           {"models", models_value(pool.models)}};
  return result;
}

}  // namespace kelvo_agent::readiness
