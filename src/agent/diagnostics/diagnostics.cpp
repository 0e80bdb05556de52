#include "agent/diagnostics/diagnostics.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>

#include "agent/base/build_info.hpp"
#include "agent/diagnostics/diagnostics_store.hpp"
#include "agent_core/diagnostics/origin.hpp"
#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

struct ModeBasis {
  bool ask = false;
  std::string basis;
};

ModeBasis mode_of(const std::optional<contribution::ContributionPolicy>& policy) {
  if (!policy || !policy->diagnostics) return {false, "absent-default"};
  return {*policy->diagnostics == contribution::DiagnosticsMode::Ask, "explicit"};
}

bj::value copied(const bj::value& value, std::string_view key) {
  const auto* found = kelvo_support::json::find_member(value, key);
  return found == nullptr ? bj::value(nullptr) : *found;
}

}  // namespace

Incidents read_incidents(const fs::path& home) {
  auto read = read_private_json(home / "incidents.json");
  if (!read || !*read) return {};
  Incidents incidents;
  if (const auto* list = kelvo_support::json::find_member(**read, "incidents");
      list != nullptr && list->is_array()) {
    incidents.list = list->as_array();
  }
  if (const auto* dropped = kelvo_support::json::find_member(**read, "dropped")) {
    if (dropped->is_uint64()) incidents.dropped = dropped->get_uint64();
    if (dropped->is_int64() && dropped->get_int64() >= 0) {
      incidents.dropped = static_cast<std::uint64_t>(dropped->get_int64());
    }
  }
  return incidents;
}

Collector::Collector(CollectorOptions options) : options_(std::move(options)) {}

Collector::~Collector() {
  if (home_fd_ >= 0) ::close(home_fd_);
}

void Collector::bind_events(Emit emit) { emit_ = std::move(emit); }

void Collector::emit(std::string_view event, const bj::object& fields) const {
  if (emit_) emit_(event, fields);
}

void Collector::unavailable(std::string_view what, const std::string& cause) const {
  emit("diagnostics-store-unavailable", bj::object{{"cause", cause}, {"what", what}});
}

std::optional<fs::path> Collector::home() const {
  std::lock_guard lock(mutex_);
  if (!store_) return std::nullopt;
  return store_->home;
}

bj::object Collector::marker(std::string_view phase, const std::string& started_at) const {
  return bj::object{{"agentVersion", build_info::kAgentVersion},
                    {"launchedVia", options_.launched_via},
                    {"phase", phase},
                    {"pid", static_cast<std::uint64_t>(::getpid())},
                    {"releaseSequence", build_info::kReleaseSequence},
                    {"schemaVersion", "kelvo.agent-run-marker/1"},
                    {"sourceSha", build_info::source_sha()},
                    {"startedAt", started_at}};
}

void Collector::arm(const fs::path& state_dir, const fs::path& policy_path) {
  const auto home = resolve_home(options_.home_setting, state_dir);
  std::optional<contribution::ContributionPolicy> policy;
  if (auto loaded = contribution::load_current_policy(policy_path)) policy = std::move(*loaded);
  const auto [ask, basis] = mode_of(policy);
  const auto started_at = rfc3339_text(options_.now());
  {
    std::lock_guard lock(mutex_);
    if (store_) return;
    store_ = Store{.home = home,
                   .started_at = started_at,
                   .ask = ask,
                   .basis = basis,
                   .ring = {},
                   .redaction = {},
                   .last_sent = std::nullopt};
    armed_at_ = std::chrono::steady_clock::now();
  }
  if (ask) {
    arm_collecting(home, started_at, basis, "starting");
  } else {
    retire_files(home);
  }
  if (const auto removed = prune_sent(home, options_.now()); removed > 0) {
    emit("diagnostics-pruned", bj::object{{"olderThanDays", 90}, {"removed", removed}});
  }
}

void Collector::arm_collecting(const fs::path& home, const std::string& started_at,
                               const std::string& basis, std::string_view phase) {
  if (auto made = ensure_directory(home); !made) {
    unavailable("home", made.error());
    return;
  }
  std::optional<bj::value> previous;
  if (auto read = read_private_json(home / "run-marker.json"); read) {
    previous = std::move(*read);
  } else {
    unavailable("run-marker", read.error());
  }
  if (previous) {
    std::optional<std::uint64_t> pid;
    if (const auto* p = kelvo_support::json::find_member(*previous, "pid")) {
      if (p->is_uint64()) pid = p->get_uint64();
      if (p->is_int64() && p->get_int64() >= 0) pid = static_cast<std::uint64_t>(p->get_int64());
    }
    const auto* phase_value = kelvo_support::json::find_member(*previous, "phase");
    const std::string previous_phase = phase_value != nullptr && phase_value->is_string()
                                           ? std::string(phase_value->as_string())
                                           : "unknown";
    const bool own_handoff =
        pid == static_cast<std::uint64_t>(::getpid()) && previous_phase == "handoff";
    if (!own_handoff) {
      std::optional<bj::value> crash;
      if (auto read = read_private_json(home / "crash.json"); read && *read) crash = std::move(*read);
      (void)kelvo_support::file_access::move(home / "ring.json", home / "previous-ring.json");
      record_incident(home,
                      bj::object{{"crashRecorded", crash.has_value()},
                                 {"kind", "unclean-exit"},
                                 {"previousAgentVersion", copied(*previous, "agentVersion")},
                                 {"previousLaunchedVia", copied(*previous, "launchedVia")},
                                 {"previousPhase", previous_phase},
                                 {"previousReleaseSequence", copied(*previous, "releaseSequence")},
                                 {"previousStartedAt", copied(*previous, "startedAt")}},
                      previous_phase);
      if (crash) {
        const auto* location = kelvo_support::json::find_member(*crash, "location");
        const std::string key =
            location == nullptr ? std::string() : kelvo_support::json::write_sorted(*location);
        bj::object fields = crash->is_object() ? crash->as_object() : bj::object{};
        fields["kind"] = "panic";
        record_incident(home, std::move(fields), key);
      }
    }
  }
  remove_store_file(home / "crash.json");
  if (auto written = write_private_json(home / "run-marker.json", marker(phase, started_at));
      !written) {
    unavailable("run-marker", written.error());
    return;
  }
  prepare_signal_record(home);
  panics_this_run_.store(0);
  armed_.store(true);
  emit("diagnostics-armed", bj::object{{"basis", basis}, {"hookArmed", true}, {"mode", "ask"}});
}

void Collector::set_marker_phase(std::string_view phase) {
  if (!armed_.load()) return;
  fs::path home;
  std::string started_at;
  {
    std::lock_guard lock(mutex_);
    if (!store_) return;
    home = store_->home;
    started_at = store_->started_at;
  }
  if (auto written = write_private_json(home / "run-marker.json", marker(phase, started_at));
      !written) {
    unavailable("run-marker", written.error());
  }
}

void Collector::disarm() {
  if (!armed_.exchange(false)) return;
  if (auto at = home()) remove_store_file(*at / "run-marker.json");
}

void Collector::apply_policy(const std::optional<contribution::ContributionPolicy>& policy) {
  const auto [ask, basis] = mode_of(policy);
  bool old_ask = false;
  fs::path home;
  std::string started_at;
  {
    std::lock_guard lock(mutex_);
    if (!store_) return;
    old_ask = store_->ask;
    store_->ask = ask;
    store_->basis = basis;
    home = store_->home;
    started_at = store_->started_at;
  }
  const bool armed = armed_.load();
  if (ask && !armed) {
    arm_collecting(home, started_at, basis, "running");
  } else if (!ask && armed) {
    armed_.store(false);
    {
      std::lock_guard lock(mutex_);
      store_->ring.clear();
      store_->redaction = {};
    }
    // No ring is handed over from here on; one still being written must not land after this, and
    // one that the disk holds up past the wait may: that is told.
    flush();
    retire_files(home);
    emit("diagnostics-retired",
         bj::object{{"mode", "off"}, {"retained", "sent reports and their ledger only"}});
  } else if (old_ask != ask) {
    emit("diagnostics-mode", bj::object{{"basis", basis}, {"mode", ask ? "ask" : "off"}});
  }
}

bj::object Collector::started_view() const {
  bool ask = false;
  std::string basis = "absent-default";
  {
    std::lock_guard lock(mutex_);
    if (store_) {
      ask = store_->ask;
      basis = store_->basis;
    }
  }
  return bj::object{{"basis", basis}, {"hookArmed", armed_.load()}, {"mode", ask ? "ask" : "off"}};
}

bj::object Collector::view() const {
  fs::path home;
  std::string started_at;
  bool ask = false;
  std::string basis;
  bj::value last_sent = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!store_) {
      return bj::object{{"basis", "absent-default"}, {"hookArmed", false}, {"mode", "off"}};
    }
    if (store_->last_sent) last_sent = *store_->last_sent;
    home = store_->home;
    started_at = store_->started_at;
    ask = store_->ask;
    basis = store_->basis;
  }
  const bool armed = armed_.load();
  const auto incidents = read_incidents(home);
  bj::value last = nullptr;
  if (!incidents.list.empty()) {
    const auto& newest = incidents.list.back();
    last = bj::object{{"at", copied(newest, "lastAt")}, {"kind", copied(newest, "kind")}};
  }
  bj::value run = nullptr;
  if (armed) {
    bj::value phase = nullptr;
    if (auto marker = read_private_json(home / "run-marker.json"); marker && *marker) {
      phase = copied(**marker, "phase");
    }
    run = bj::object{{"phase", phase}, {"startedAt", started_at}};
  }
  const bool configured = options_.origin && !options_.origin->empty() &&
                          kelvo_support::text::valid_utf8(*options_.origin);
  std::string transport = "unconfigured";
  if (configured) {
    if (auto origin = kelvo_agent_core::diagnostics::validate_origin(
            *options_.origin, options_.allow_insecure_loopback)) {
      transport = origin->transport;
    }
  }
  const bj::value frozen = frozen_view(home / "report.json");
  return bj::object{
      {"basis", basis},
      {"frozen", frozen},
      {"hookArmed", armed},
      {"incidents",
       bj::object{{"count", incidents.list.size()}, {"dropped", incidents.dropped}, {"last", last}}},
      {"lastSent", last_sent},
      {"mode", ask ? "ask" : "off"},
      {"originConfigured", configured},
      {"run", run},
      {"transport", transport}};
}

bj::value Collector::frozen_view(const fs::path& path) const {
  namespace file_access = kelvo_support::file_access;
  const auto same_file = [](const file_access::Status& a, const file_access::Status& b) {
    return a.identity == b.identity && a.size == b.size &&
           a.modified_seconds == b.modified_seconds &&
           a.modified_nanoseconds == b.modified_nanoseconds &&
           a.changed_seconds == b.changed_seconds &&
           a.changed_nanoseconds == b.changed_nanoseconds;
  };
  if (const auto named = file_access::status(path);
      named && named->kind == file_access::Kind::Regular) {
    std::lock_guard lock(frozen_mutex_);
    if (frozen_seen_ && same_file(frozen_seen_->seen, *named)) return frozen_seen_->view;
  }
  const auto read_at = options_.now().unix_seconds();
  // Plain bytes, not the private reader; a FIFO, device or link there reads as nothing staged.
  auto read = read_staged_report(path);
  if (!read || !*read) return nullptr;
  const StagedReport& staged = **read;
  bj::value generated_at = nullptr;
  bj::value digest = nullptr;
  // Past the bound the report was never read: it is told by its size alone.
  if (staged.bytes) {
    digest = bj::string(staged.sha256);
    boost::system::error_code error;
    const auto parsed = bj::parse(*staged.bytes, error);
    if (!error) generated_at = copied(parsed, "generatedAt");
  }
  bj::value frozen =
      bj::object{{"generatedAt", generated_at}, {"sha256", digest}, {"sizeBytes", staged.size}};
  // A change within the file system's time granularity of the read could leave the times as
  // they were; only a file last changed well before the read is remembered.
  if (staged.seen.changed_seconds + 1 < read_at) {
    std::lock_guard lock(frozen_mutex_);
    frozen_seen_ = FrozenSeen{.seen = staged.seen, .view = frozen};
  }
  return frozen;
}

void Collector::record_incident(const fs::path& home, bj::object fields, std::string_view key) {
  const auto now = rfc3339_text(options_.now());
  const auto* kind_value = fields.if_contains("kind");
  const std::string kind = kind_value != nullptr && kind_value->is_string()
                               ? std::string(kind_value->as_string())
                               : "other";
  auto incidents = read_incidents(home);
  const std::string dedupe = kind + ":" + std::string(key);
  bool counted = false;
  for (auto& entry : incidents.list) {
    auto* object = entry.if_object();
    const auto* existing = object ? object->if_contains("dedupeKey") : nullptr;
    if (existing == nullptr || !existing->is_string() || existing->as_string() != dedupe) continue;
    const auto* count = object->if_contains("count");
    std::uint64_t next = 2;
    if (count != nullptr && count->is_uint64()) next = count->get_uint64() + 1;
    if (count != nullptr && count->is_int64() && count->get_int64() >= 0) {
      next = static_cast<std::uint64_t>(count->get_int64()) + 1;
    }
    (*object)["count"] = next;
    (*object)["lastAt"] = now;
    counted = true;
    break;
  }
  if (!counted && incidents.list.size() >= kIncidentLimit) {
    ++incidents.dropped;
  } else if (!counted) {
    fields["dedupeKey"] = dedupe;
    fields["at"] = now;
    fields["firstAt"] = now;
    fields["lastAt"] = now;
    fields["count"] = 1;
    incidents.list.push_back(std::move(fields));
  }
  const bj::object document{{"dropped", incidents.dropped},
                            {"incidents", incidents.list},
                            {"schemaVersion", "kelvo.agent-incidents/1"}};
  if (auto written = write_private_json(home / "incidents.json", document); !written) {
    unavailable("incidents", written.error());
  }
  emit("incident-recorded", bj::object{{"dropped", incidents.dropped},
                                       {"incidents", incidents.list.size()},
                                       {"kind", kind}});
}

}  // namespace kelvo_agent::diagnostics
