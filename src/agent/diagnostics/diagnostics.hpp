#pragma once

// The daemon's diagnostics collection: while the owner's policy says "ask" it keeps a run marker
// so the next start can tell an unclean end, turns such ends and crash records into
// de-duplicated incidents, follows policy changes and removes the marker at an orderly stop.
// Nothing here leaves the machine.

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/diagnostics/diagnostics_store.hpp"
#include "agent/diagnostics/diagnostics_writer.hpp"
#include "agent/host/contribution.hpp"
#include "agent_core/diagnostics/redaction.hpp"
#include "support/time.hpp"

namespace kelvo_agent::diagnostics {

using Emit = std::function<void(std::string_view event, const boost::json::object& fields)>;

inline constexpr std::size_t kIncidentLimit = 16;

struct CollectorOptions {
  std::optional<std::string> home_setting;  // KELVO_DIAGNOSTICS_HOME
  std::string launched_via = "direct";
  std::optional<std::string> origin;  // KELVO_DIAGNOSTICS_ORIGIN
  bool allow_insecure_loopback = false;
  std::function<kelvo_support::Timestamp()> now = [] { return kelvo_support::Timestamp::now(); };
};

// Where a failure was raised: the source path and line.
struct CrashPlace {
  std::string file;
  std::uint64_t line = 0;
};

// What a report copies out of the store under its lock.
struct StoreCopy {
  bool initialised = false;
  std::filesystem::path home = ".";
  std::uint64_t uptime_seconds = 0;
  boost::json::array ring;
  std::uint64_t pseudonymized = 0, withheld = 0, dropped = 0;
};

inline constexpr std::size_t kRingLimit = 32;
inline constexpr std::size_t kRingMaxBytes = 8192;
inline constexpr std::size_t kSentLimit = 16;

struct Incidents {
  boost::json::array list;
  std::uint64_t dropped = 0;
};
Incidents read_incidents(const std::filesystem::path& home);

class Collector {
 public:
  explicit Collector(CollectorOptions options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Events before this go nowhere.
  void bind_events(Emit emit);

  // Creates the store (first call only) and starts collection when the policy asks for it.
  void arm(const std::filesystem::path& state_dir, const std::filesystem::path& policy_path);
  // "running" or "handoff"; nothing while collection is off.
  void set_marker_phase(std::string_view phase);
  void disarm();
  void apply_policy(const std::optional<contribution::ContributionPolicy>& policy);
  // "mode", "basis", "hookArmed".
  boost::json::object started_view() const;
  // The status answer's content-free summary: collection, origin, run, incidents, staged report
  // and last send.
  boost::json::object view() const;

  bool armed() const { return armed_.load(); }
  std::optional<std::filesystem::path> home() const;

  // Keeps the redacted event in the ring and hands "ring.json" to the collection's writer while
  // armed; an event that finds the store busy is not kept, so the emitter never waits here.
  void observe_receipt(const boost::json::object& event);
  // Waits until the ring handed to the writer so far is on disk: before an exec, which would
  // lose it. A disk that holds the write up past a writer's patience is told, and not waited for.
  void flush();
  // Writes what the writer still holds and ends it: at the end of the run.
  void close();
  StoreCopy copy_for_report() const;
  // The staged "report.json" as it is on disk, read only within the send bound; none without a
  // store or a file. Says why something at the name could not be read (a FIFO, device or link is
  // refused by name, never waited on).
  std::expected<std::optional<StagedReport>, std::string> staged_report() const;
  // Archives the staged report under its id, trims the archive and the ledger to 16, and
  // clears what the sent report covered.
  void record_sent(const std::string& report_id, const std::string& sha256,
                   std::uint64_t size_bytes, std::string_view transport);
  void forget_last_sent();
  void emit(std::string_view event, const boost::json::object& fields) const;
  void unavailable(std::string_view what, const std::string& cause) const;

  // The crash hooks' entries; only the first failure of an armed run is recorded, and never
  // while another holds the store.
  void record_exception(std::string_view panic_kind, const std::optional<CrashPlace>& place,
                        const std::optional<std::string>& thread);
  // Async-signal-safe: the record prepared at arming, with its time and uptime filled in.
  void record_signal() noexcept;

  // Adds the incident, or counts it again under its kind and key.
  void record_incident(const std::filesystem::path& home, boost::json::object fields,
                       std::string_view key);

 private:
  struct Store {
    std::filesystem::path home;
    std::string started_at;
    bool ask = false;
    std::string basis;
    std::deque<boost::json::object> ring;
    kelvo_agent_core::diagnostics::Redaction redaction;
    std::optional<boost::json::object> last_sent;
  };

  void arm_collecting(const std::filesystem::path& home, const std::string& started_at,
                      const std::string& basis, std::string_view phase);
  boost::json::object marker(std::string_view phase, const std::string& started_at) const;

  // Opens the home and lays out the signal record while collection is still off.
  void prepare_signal_record(const std::filesystem::path& home);

  // The status view's "frozen" member for the report at `path`.
  boost::json::value frozen_view(const std::filesystem::path& path) const;

  CollectorOptions options_;
  std::chrono::steady_clock::time_point armed_at_ = std::chrono::steady_clock::now();
  int home_fd_ = -1;
  std::string signal_head_, signal_middle_, signal_tail_;
  Emit emit_;
  mutable std::mutex mutex_;
  std::optional<Store> store_;
  std::atomic<bool> armed_{false};
  std::atomic<std::uint32_t> panics_this_run_{0};
  RingWriter writer_;

  // The last staged report the view read, told again while the file at the name keeps the
  // identity, size and times it was read with: the view runs every cycle.
  struct FrozenSeen {
    kelvo_support::file_access::Status seen;
    boost::json::value view;
  };
  mutable std::mutex frozen_mutex_;
  mutable std::optional<FrozenSeen> frozen_seen_;
};

}  // namespace kelvo_agent::diagnostics
