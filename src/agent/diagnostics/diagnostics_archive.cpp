// The collector's receipt ring, its copies for a report, and the archive of sent reports.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "agent/diagnostics/diagnostics.hpp"
#include "agent/diagnostics/diagnostics_store.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string ring_text(const std::string& started_at, const std::deque<bj::object>& ring) {
  bj::array receipts;
  for (const auto& entry : ring) receipts.push_back(entry);
  return kelvo_support::json::write_indented(
      bj::object{{"receipts", std::move(receipts)},
                 {"schemaVersion", "kelvo.agent-receipt-ring/1"},
                 {"startedAt", started_at}},
      true);
}

// The ledger's send time of each report id; a later entry wins.
std::map<std::string, kelvo_support::Timestamp> ledger_times(const bj::array& entries) {
  std::map<std::string, kelvo_support::Timestamp> times;
  for (const auto& entry : entries) {
    const auto* object = entry.if_object();
    if (object == nullptr) continue;
    const auto* id = object->if_contains("reportId");
    const auto* at = object->if_contains("sentAt");
    if (id == nullptr || at == nullptr || !id->is_string() || !at->is_string()) continue;
    if (auto parsed = kelvo_support::Timestamp::parse_rfc3339(at->as_string())) {
      times[std::string(id->as_string())] = *parsed;
    }
  }
  return times;
}

}  // namespace

void Collector::observe_receipt(const bj::object& event) {
  if (!armed_.load()) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  // Read again under the lock: a retirement that took it since has cleared the ring.
  if (!lock.owns_lock() || !store_ || !armed_.load()) return;
  auto& store = *store_;
  auto redacted = store.redaction.redact_receipt(event);
  if (store.ring.size() >= kRingLimit) store.ring.pop_front();
  store.ring.push_back(std::move(redacted));
  auto text = ring_text(store.started_at, store.ring);
  while (text.size() > kRingMaxBytes && store.ring.size() >= 2) {
    store.ring.pop_front();
    text = ring_text(store.started_at, store.ring);
  }
  // Handed over under the lock, so the writer gets the texts in the ring's order.
  writer_.hand(store.home / "ring.json", std::move(text));
}

void Collector::flush() {
  const auto started = kelvo_support::writer_lock::Clock::now();
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      kelvo_support::writer_lock::caller_deadline() - started);
  if (!writer_.flush(std::max(wait, std::chrono::milliseconds::zero()))) {
    unavailable("ring", "busy: the receipt ring was still being written after " +
                            std::to_string(std::max(wait.count(), std::int64_t{0})) + " ms");
  }
}

void Collector::close() { writer_.close(); }

StoreCopy Collector::copy_for_report() const {
  std::lock_guard lock(mutex_);
  StoreCopy copy;
  if (!store_) return copy;
  copy.initialised = true;
  copy.home = store_->home;
  copy.uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                       armed_at_)
          .count());
  for (const auto& entry : store_->ring) copy.ring.push_back(entry);
  copy.pseudonymized = store_->redaction.pseudonymized();
  copy.withheld = store_->redaction.withheld();
  copy.dropped = store_->redaction.dropped();
  return copy;
}

std::expected<std::optional<StagedReport>, std::string> Collector::staged_report() const {
  auto at = home();
  if (!at) return std::optional<StagedReport>{};
  return read_staged_report(*at / "report.json");
}

void Collector::forget_last_sent() {
  std::lock_guard lock(mutex_);
  if (store_) store_->last_sent.reset();
}

void Collector::record_sent(const std::string& report_id, const std::string& sha256,
                            std::uint64_t size_bytes, std::string_view transport) {
  const auto now = options_.now();
  const auto sent_at = rfc3339_text(now);
  const auto at = home();
  if (!at) return;
  // Two sends at once would each read the ledger and write it back without the other's entry.
  const auto held = kelvo_support::writer_lock::hold(*at / "ledger.json");
  // The report was sent; only its filing waits for another send's, and is told when it cannot.
  if (!held) {
    unavailable("ledger", held.error().message());
    return;
  }
  const auto sent_dir = *at / "sent";
  (void)ensure_directory(sent_dir);
  const auto own_name = report_id + ".json";
  (void)kelvo_support::file_access::move(*at / "report.json", sent_dir / own_name);

  bj::array ledger;
  if (auto read = read_private_json(*at / "ledger.json"); read && *read) {
    if (const auto* object = (*read)->if_object()) {
      if (const auto* sent = object->if_contains("sent"); sent != nullptr && sent->is_array()) {
        ledger = sent->as_array();
      }
    }
  }
  const bj::object entry{{"reportId", report_id},
                         {"sentAt", sent_at},
                         {"sha256", sha256},
                         {"sizeBytes", size_bytes},
                         {"transport", transport}};
  ledger.push_back(entry);

  // Oldest first by the ledger's send time, else the file's modification time: random ids say
  // nothing about age, and the report just sent must stay.
  {
    const auto times = ledger_times(ledger);
    struct Aged {
      kelvo_support::Timestamp at;
      std::string name;
    };
    namespace file_access = kelvo_support::file_access;
    std::vector<Aged> entries;
    const auto listed = file_access::list_directory(sent_dir);
    for (const file_access::Entry& sent : listed ? *listed : std::vector<file_access::Entry>{}) {
      const std::string& name = sent.name;
      kelvo_support::Timestamp when;
      const auto id = name.size() > 5 && name.ends_with(".json") ? name.substr(0, name.size() - 5)
                                                                : std::string();
      if (auto found = times.find(id); found != times.end()) {
        when = found->second;
      } else if (const auto info = file_access::status(sent_dir / name)) {
        when =
            kelvo_support::Timestamp::from_unix(info->modified_seconds, info->modified_nanoseconds);
      }
      entries.push_back({when, name});
    }
    std::ranges::sort(entries, [](const Aged& a, const Aged& b) {
      return a.at != b.at ? a.at < b.at : a.name < b.name;
    });
    std::size_t remaining = entries.size();
    for (const auto& aged : entries) {
      if (remaining <= kSentLimit) break;
      if (aged.name == own_name) continue;
      if (remove_store_file(sent_dir / aged.name)) --remaining;
    }
  }
  if (const auto removed = prune_sent(*at, now); removed > 0) {
    emit("diagnostics-pruned", bj::object{{"olderThanDays", 90}, {"removed", removed}});
  }
  for (const char* name : {"incidents.json", "crash.json", "previous-ring.json"}) {
    remove_store_file(*at / name);
  }
  while (ledger.size() > kSentLimit) ledger.erase(ledger.begin());
  (void)write_private_json(
      *at / "ledger.json",
      bj::object{{"schemaVersion", "kelvo.agent-diagnostics-ledger/1"}, {"sent", ledger}});
  std::lock_guard lock(mutex_);
  if (store_) store_->last_sent = entry;
}

}  // namespace kelvo_agent::diagnostics
