#include "agent/diagnostics/diagnostics_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>

#include "agent/base/build_info.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/diagnostics/diagnostics_store.hpp"
#include "agent_core/diagnostics/send.hpp"
#include "support/blocking_pool.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace core = kelvo_agent_core::diagnostics;

constexpr std::string_view kBoundary =
    "no content, no keys, no prompts, no paths, no ids left this machine; the origin saw this "
    "machine's address";

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

bool asks(const std::optional<contribution::ContributionPolicy>& policy) {
  return policy && policy->diagnostics == contribution::DiagnosticsMode::Ask;
}

std::optional<contribution::ContributionPolicy> current_policy(const fs::path& policy_path) {
  auto loaded = contribution::load_current_policy(policy_path);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

bj::object policy_summary(const contribution::ContributionPolicy& policy) {
  std::string_view updates = "notify";
  if (policy.updates == contribution::UpdateMode::Off) updates = "off";
  if (policy.updates == contribution::UpdateMode::Auto) updates = "auto";
  return bj::object{{"agentAccess", policy.agent_access.value_or(false)},
                    {"appConnections", policy.app_connections.value_or(false)},
                    {"awayHubAccess", policy.away_hub_access.value_or(false)},
                    {"diagnostics", asks(policy) ? "ask" : "off"},
                    {"enabled", policy.enabled},
                    {"idleSeconds", policy.idle_seconds},
                    {"mesh", policy.mesh.value_or(false)},
                    {"minBatteryPercent", policy.min_battery_percent},
                    {"nativeJobs", policy.native_jobs.value_or(false)},
                    {"onlyOnAc", policy.only_on_ac},
                    {"updates", updates}};
}

bj::object collection_boundary() {
  bj::object boundary;
  for (const char* key :
       {"credentialIncluded", "environmentValuesIncluded", "hostContentInspected",
        "workloadContentIncluded", "promptsIncluded", "logsIncluded", "pathsIncluded",
        "hostnamesIncluded", "urlsIncluded", "networkProbePerformed",
        "containsTenantOrWorkIdentifiers", "panicMessageIncluded", "backtraceIncluded"}) {
    boundary[key] = false;
  }
  boundary["senderAddressSeenByOrigin"] = true;
  boundary["reviewBeforeTransferRequired"] = true;
  return boundary;
}

std::atomic<bool>& send_in_flight() {
  // One transmission at a time in the whole daemon.
  static std::atomic<bool> in_flight{false};
  return in_flight;
}

}  // namespace

bj::value word_or_withheld(const bj::value* value) {
  if (value == nullptr) return nullptr;
  if (const auto* text = value->if_string()) {
    const std::string_view v = *text;
    if (v.find(' ') == std::string_view::npos && core::classify("state", v)) return *value;
    return "withheld";
  }
  if (value->is_number() || value->is_bool()) return *value;
  return nullptr;
}

std::expected<std::string, core::ScanRejection> build_report(
    const Collector& collector, const control::ControlSnapshot& snapshot,
    const std::optional<contribution::ContributionPolicy>& policy) {
  const bool ask = asks(policy);
  const std::string_view basis = policy && policy->diagnostics ? "explicit" : "absent-default";
  const auto store = collector.copy_for_report();
  auto incidents = read_incidents(store.home);
  bj::array previous;
  bool looked = false;
  for (auto& incident : incidents.list) {
    auto* object = incident.if_object();
    if (object == nullptr) continue;
    object->erase("dedupeKey");
    const auto* kind = object->if_contains("kind");
    if (!looked && kind != nullptr && kind->is_string() && kind->as_string() == "unclean-exit") {
      looked = true;
      if (auto ring = read_private_json(store.home / "previous-ring.json"); ring && *ring) {
        if (const auto* receipts = kelvo_support::json::find_member(**ring, "receipts");
            receipts != nullptr && receipts->is_array()) {
          previous = receipts->as_array();
        }
      }
    }
  }
  bj::value os_version = nullptr;
  if (const auto* version = kelvo_support::json::find_member(snapshot.capabilities, "osVersion");
      version != nullptr && version->is_string() &&
      core::classify("agentVersion", version->as_string())) {
    os_version = *version;
  }
  const auto* code_identity = kelvo_support::json::find_member(snapshot.software, "codeIdentity");
  const bj::value eligibility(snapshot.eligibility);
  const bj::value policy_status(snapshot.policy_status);
  bj::object report{
      {"collectionBoundary", collection_boundary()},
      {"daemon",
       bj::object{
           {"credentialState", word_or_withheld(kelvo_support::json::find_member(
                                   snapshot.identity, "credentialState"))},
           {"diagnosticsMode", ask ? "ask" : "off"},
           {"diagnosticsModeBasis", basis},
           {"eligibility", word_or_withheld(&eligibility)},
           {"executingAssignment", snapshot.executing_assignment_id.has_value()},
           {"hubConsecutiveFailures", word_or_withheld(kelvo_support::json::find_member(
                                          snapshot.hub, "consecutiveFailures"))},
           {"hubState", word_or_withheld(kelvo_support::json::find_member(snapshot.hub, "state"))},
           {"identityStatus",
            word_or_withheld(kelvo_support::json::find_member(snapshot.identity, "status"))},
           {"policyStatus", word_or_withheld(&policy_status)},
           {"updateMode",
            word_or_withheld(kelvo_support::json::find_member(snapshot.updates, "mode"))},
           {"updateState",
            word_or_withheld(kelvo_support::json::find_member(snapshot.updates, "state"))},
           {"uptimeSeconds", store.uptime_seconds}}},
      {"generatedAt", rfc3339_text(kelvo_support::Timestamp::now())},
      {"identifiers", bj::object{{"droppedFields", store.dropped},
                                 {"pseudonymNamespace", "per-run"},
                                 {"uuidsPseudonymized", store.pseudonymized},
                                 {"withheldValues", store.withheld}}},
      {"incidents", incidents.list},
      {"incidentsDropped", incidents.dropped},
      {"platform", bj::object{{"architecture", build_architecture()},
                              {"operatingSystem", "linux"},
                              {"osVersion", os_version}}},
      {"policy", policy ? bj::value(policy_summary(*policy)) : bj::value(nullptr)},
      {"previousRunReceipts", previous},
      {"product", "kelvo-agent"},
      {"recentReceipts", store.ring},
      {"reportId", kelvo_support::Uuid::generate_v4().to_string()},
      {"schemaVersion", core::kReportSchema},
      {"software", bj::object{{"agentVersion", build_info::kAgentVersion},
                              {"codeIdentityKind",
                               word_or_withheld(code_identity ? kelvo_support::json::find_member(
                                                                    *code_identity, "kind")
                                                              : nullptr)},
                              {"launchedVia", word_or_withheld(kelvo_support::json::find_member(
                                                  snapshot.software, "launchedVia"))},
                              {"releaseSequence", build_info::kReleaseSequence},
                              {"sourceSha", build_info::source_sha()}}}};
  bj::array sections;
  for (const auto& top : report) sections.emplace_back(top.key());
  sections.emplace_back("leavesTheMachine");
  std::ranges::sort(sections, {}, [](const bj::value& v) { return std::string_view(v.as_string()); });
  report["leavesTheMachine"] = std::move(sections);
  auto text = kelvo_support::json::write_indented(report, true);
  text.push_back('\n');
  if (auto scanned = core::scan(text); !scanned) return std::unexpected(scanned.error());
  return text;
}

bj::object show(Collector& collector, control::ControlState& state, const fs::path& policy_path) {
  const auto policy = current_policy(policy_path);
  const bool ask = asks(policy);
  auto built = build_report(collector, state.snapshot(), policy);
  if (!built) {
    return control::error_response_with_cause("diagnostics_report_rejected_by_scan",
                                              core::reason_word(built.error().reason));
  }
  const auto& text = *built;
  const auto digest = core::sha256_hex(text);
  bool frozen = false;
  if (ask) {
    if (auto home = collector.home(); !home) {
      collector.unavailable("report", "store not initialised");
    } else if (auto made = ensure_directory(*home); !made) {
      collector.unavailable("report", made.error());
    } else if (auto written = write_private_bytes(*home / "report.json",
                                                  std::string_view(text).substr(0, text.size() - 1));
               !written) {
      collector.unavailable("report", written.error());
    } else {
      frozen = true;
      collector.emit("diagnostics-staged",
                     bj::object{{"sha256", digest}, {"sizeBytes", text.size()}});
    }
  }
  return control::ok_response(bj::object{{"frozen", frozen},
                                          {"mode", ask ? "ask" : "off"},
                                          {"reportText", text},
                                          {"sha256", digest},
                                          {"sizeBytes", text.size()}});
}

bj::object discard_verb(Collector& collector, const std::optional<control::DiagnosticsBody>& body) {
  const bool include_sent = body && body->include_sent == true;
  const auto home = collector.home();
  if (!home) return control::ok_response(bj::object{{"discarded", false}});
  namespace file_access = kelvo_support::file_access;
  const bool frozen =
      file_access::status(*home / "report.json", file_access::Links::Follow).has_value();
  const auto incidents = read_incidents(*home).list.size();
  for (const char* name : {"report.json", "incidents.json", "crash.json", "previous-ring.json"}) {
    remove_store_file(*home / name);
  }
  std::uint64_t removed = 0;
  if (include_sent) {
    if (const auto sent = file_access::list_directory(*home / "sent")) {
      for (const file_access::Entry& entry : *sent) {
        if (remove_store_file(*home / "sent" / entry.name)) ++removed;
      }
    }
    remove_store_file(*home / "ledger.json");
    collector.forget_last_sent();
  }
  const bj::object fields{{"discarded", true},
                          {"frozen", frozen},
                          {"incidents", incidents},
                          {"sentRemoved", removed}};
  collector.emit("diagnostics-discarded", fields);
  return control::ok_response(fields);
}

std::variant<SendPlan, std::string> send_preflight(bool enabled,
                                                   const std::optional<StagedReport>& staged,
                                                   const std::optional<std::string>& confirmation,
                                                   const std::optional<std::string>& origin,
                                                   bool allow_insecure_loopback) {
  if (!enabled) return std::string("diagnostics_off");
  if (!staged) return std::string("diagnostics_nothing_pending");
  if (!confirmation) return std::string("diagnostics_confirmation_required");
  // A report past the bound was never read, so it has no digest to hold the confirmation to:
  // one that is no digest at all matches nothing, any other goes on to the size refusal.
  const bool confirmed = staged->bytes ? *confirmation == staged->sha256
                                       : confirmation->size() == 64 &&
                                             kelvo_support::hex::is_lower_hex(*confirmation);
  if (!confirmed) return std::string("diagnostics_confirmation_mismatch");
  if (!origin || origin->empty()) return std::string("diagnostics_origin_unconfigured");
  auto validated = core::validate_origin(*origin, allow_insecure_loopback);
  if (!validated) return std::string("diagnostics_origin_invalid");
  return SendPlan{staged->bytes, staged->sha256, staged->size, std::move(*validated)};
}

boost::asio::awaitable<bj::object> send(Collector& collector, fs::path policy_path,
                                        std::optional<control::DiagnosticsBody> body,
                                        const SendSettings& settings,
                                        boost::asio::any_io_executor files) {
  using kelvo_support::blocking_pool::run_or_here;
  struct Staged {
    bool enabled = false;
    std::expected<std::optional<StagedReport>, std::string> report;
  };
  auto reading = run_or_here(files, [&] {
    return Staged{.enabled = asks(current_policy(policy_path)),
                  .report = collector.staged_report()};
  });
  const Staged read = co_await std::move(reading);
  const bool enabled = read.enabled;
  // Something at the name that is no staged report (a FIFO, a device, a link) is nothing to
  // send; the refusal names it so the owner can clear it.
  if (enabled && !read.report) {
    co_return control::error_response_with_cause("diagnostics_nothing_pending",
                                                 read.report.error());
  }
  const std::optional<StagedReport> staged = read.report ? *read.report : std::nullopt;
  auto origin = settings.origin ? settings.origin() : std::nullopt;
  // A variable that is not text cannot name an origin: it reads as unset, not as a bad origin.
  if (origin && !kelvo_support::text::valid_utf8(*origin)) origin.reset();
  const bool loopback = settings.allow_insecure_loopback && settings.allow_insecure_loopback();
  auto preflight = send_preflight(enabled, staged, body ? body->report_sha256 : std::nullopt,
                                  origin, loopback);
  if (auto* refusal = std::get_if<std::string>(&preflight)) {
    co_return control::error_response(*refusal);
  }
  auto plan = std::move(std::get<SendPlan>(preflight));
  if (send_in_flight().exchange(true)) co_return control::error_response("diagnostics_busy");
  const auto size = plan.size;
  std::expected<core::SendReceipt, core::SendFailure> sent =
      std::unexpected(core::SendFailure{core::SendFailureKind::ReportOversized});
  // A report too large to send was never read; it is refused as the upload would refuse it.
  if (plan.bytes) {
    auto request = core::request_plan(plan.origin.url);
    sent = co_await core::send_report(std::move(*plan.bytes), plan.sha256, std::move(request),
                                      settings.extra_roots);
  }
  send_in_flight().store(false);
  if (!sent) {
    const auto code = core::failure_code(sent.error());
    auto noting = run_or_here(files, [&] {
      collector.emit("diagnostics-send-refused", bj::object{{"code", code}});
    });
    co_await std::move(noting);
    const auto cause = core::failure_cause(sent.error());
    co_return cause ? control::error_response_with_cause(code, *cause)
                    : control::error_response(code);
  }
  auto recording = run_or_here(files, [&] {
    collector.record_sent(sent->report_id, plan.sha256, size, plan.origin.transport);
    collector.emit("diagnostics-sent", bj::object{{"boundary", kBoundary},
                                                  {"reportId", sent->report_id},
                                                  {"sha256", plan.sha256},
                                                  {"sizeBytes", size},
                                                  {"transport", plan.origin.transport}});
  });
  co_await std::move(recording);
  co_return control::ok_response(bj::object{{"boundary", kBoundary},
                                            {"receivedAt", sent->received_at},
                                            {"reportId", sent->report_id},
                                            {"sent", true},
                                            {"sha256", plan.sha256},
                                            {"sizeBytes", size},
                                            {"transport", plan.origin.transport}});
}

namespace {

class Verbs final : public control::DiagnosticsVerbs {
 public:
  Verbs(std::shared_ptr<Collector> collector, SendSettings settings)
      : collector_(std::move(collector)), settings_(std::move(settings)) {}

  control::Routed respond(std::string_view verb, const std::optional<control::DiagnosticsBody>& body,
                          control::ControlState& state, const fs::path& policy_path) override {
    auto shared = state.shared_from_this();
    if (verb == "diagnostics-send") {
      return control::AwaitedAnswer{
          .run = [collector = collector_, settings = &settings_, shared, policy_path,
                  body](boost::asio::any_io_executor files) -> boost::asio::awaitable<bj::object> {
            auto sending = send(*collector, policy_path, body, *settings, files);
            auto answer = co_await std::move(sending);
            auto refreshing = kelvo_support::blocking_pool::run_or_here(
                std::move(files), [&] { refresh(*collector, *shared); });
            co_await std::move(refreshing);
            co_return answer;
          },
          .family = std::nullopt};
    }
    return control::pooled_work(
        [collector = collector_, shared, verb = std::string(verb), body, policy_path] {
          auto answer = verb == "diagnostics-show" ? show(*collector, *shared, policy_path)
                        : verb == "diagnostics-discard"
                            ? discard_verb(*collector, body)
                            : control::error_response("unknown_control_verb");
          refresh(*collector, *shared);
          return answer;
        });
  }

 private:
  static void refresh(const Collector& collector, control::ControlState& state) {
    auto view = collector.view();
    state.update([&](control::ControlSnapshot& snapshot) {
      snapshot.diagnostics_reporting = std::move(view);
    });
  }

  std::shared_ptr<Collector> collector_;
  SendSettings settings_;
};

}  // namespace

std::shared_ptr<control::DiagnosticsVerbs> make_verbs(std::shared_ptr<Collector> collector,
                                                      SendSettings settings) {
  return std::make_shared<Verbs>(std::move(collector), std::move(settings));
}

}  // namespace kelvo_agent::diagnostics
