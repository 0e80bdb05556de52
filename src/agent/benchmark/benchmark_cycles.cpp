#include "agent/benchmark/benchmark_cycles.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "agent/benchmark/benchmark_commands.hpp"
#include "agent/control/control.hpp"
#include "agent/host/disk_probe.hpp"
#include "agent/host/host_bandwidth_probe.hpp"
#include "agent_core/benchmarks/disk_benchmark.hpp"
#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::benchmark {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace disk = kelvo_agent_core::disk_benchmark;
namespace bandwidth = kelvo_agent_core::host_bandwidth_benchmark;
using kelvo_agent_core::protocol::AgentBenchmarkReceipt;
using kelvo_support::Timestamp;

constexpr std::int64_t kHour = 3600;
constexpr const char* kAbandoned = "the measurement was abandoned: the daemon is stopping";
constexpr std::int64_t kDay = 86400;

enum class Which { Disk, HostBandwidth };

json::value& status_of(control::ControlSnapshot& snapshot, Which which) {
  return which == Which::Disk ? snapshot.disk_benchmark : snapshot.host_bandwidth;
}

// One change of the benchmark's status object; nothing when it is not an object.
void update_status(const CycleInputs& inputs, Which which,
                   const std::function<void(json::object&)>& change) {
  if (!inputs.control) return;
  inputs.control->update([&](control::ControlSnapshot& snapshot) {
    if (auto* status = status_of(snapshot, which).if_object()) change(*status);
  });
}

Timestamp after(const Timestamp& now, std::int64_t seconds) {
  return Timestamp::from_unix(now.unix_seconds() + seconds, now.nanos());
}

void schedule(const CycleInputs& inputs, Which which, std::optional<Timestamp>& next,
              const Timestamp& when) {
  next = when;
  const std::string text = disk_probe::observed_text(when);
  update_status(inputs, which, [&](json::object& status) { status["nextAutomaticAttemptAt"] = text; });
}

json::value member_or_null(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found ? *found : json::value(nullptr);
}

enum class PhaseKind { Accepted, Rejected, Unavailable };

struct PhaseOutcome {
  PhaseKind kind;
  json::object hub_entry;
  std::optional<Timestamp> valid_until;
};

// The event of one submission and what the status keeps of it.
PhaseOutcome settle_submission(
    const CycleInputs& inputs, std::string_view prefix, const std::string& trigger,
    std::string_view benchmark_id,
    const std::expected<AgentBenchmarkReceipt, kelvo_agent_core::client::ClientError>& answer) {
  if (answer) {
    const std::string valid_until = disk_probe::observed_text(answer->valid_until);
    inputs.emit(std::string(prefix) + "-submitted",
                json::object{{"trigger", trigger},
                             {"benchmarkId", answer->benchmark_id},
                             {"medianBytesPerSecond", answer->median_bytes_per_second},
                             {"validUntil", valid_until},
                             {"selfReported", answer->self_reported},
                             {"capacityCertified", answer->capacity_certified},
                             {"schedulingAuthority", "advisory"}});
    return {PhaseKind::Accepted,
            json::object{{"status", "accepted"},
                         {"benchmarkId", answer->benchmark_id},
                         {"medianBytesPerSecond", answer->median_bytes_per_second},
                         {"measuredAt", disk_probe::observed_text(answer->measured_at)},
                         {"validUntil", valid_until}},
            answer->valid_until};
  }
  if (const auto* refusal = answer.error().rejection()) {
    inputs.emit(std::string(prefix) + "-rejected",
                json::object{{"trigger", trigger},
                             {"benchmarkId", benchmark_id},
                             {"httpStatus", refusal->status},
                             {"code", refusal->code}});
    return {PhaseKind::Rejected,
            json::object{{"status", "rejected"},
                         {"benchmarkId", benchmark_id},
                         {"httpStatus", refusal->status},
                         {"code", refusal->code}},
            std::nullopt};
  }
  const std::string error = answer.error().message();
  inputs.emit(std::string(prefix) + "-rejected",
              json::object{{"trigger", trigger}, {"benchmarkId", benchmark_id}, {"error", error}});
  return {PhaseKind::Unavailable,
          json::object{{"status", "unavailable"}, {"benchmarkId", benchmark_id}, {"error", error}},
          std::nullopt};
}

// The gate before any submission: an exact source commit and a held session. A value of none
// means the cycle ended here after its event and scheduling.
asio::awaitable<std::expected<std::optional<HeldSession>, SessionFailure>> submission_gate(
    const CycleInputs& inputs, Which which, std::string_view prefix, const std::string& trigger,
    const Timestamp& now, std::optional<Timestamp>& next) {
  const auto not_submitted = [&](std::string_view code, std::int64_t delay) {
    inputs.emit(std::string(prefix) + "-not-submitted",
                json::object{{"trigger", trigger}, {"code", code}});
    update_status(inputs, which, [&](json::object& status) {
      status["hub"] = json::object{{"status", "not-submitted"}, {"code", code}};
    });
    schedule(inputs, which, next, after(now, delay));
  };
  if (!exact_source_sha(inputs.source_sha)) {
    not_submitted("source-sha-unverified", kDay);
    co_return std::optional<HeldSession>{};
  }
  auto held = co_await inputs.ensure_session(inputs.clock());
  if (!held) co_return std::unexpected(held.error());
  if (!*held) not_submitted("session-unavailable", kHour);
  co_return *held;
}

void report_failure(const CycleInputs& inputs, Which which, std::string_view prefix,
                    const std::string& trigger, const std::string& error, bool measurement_error,
                    const Timestamp& now, std::optional<Timestamp>& next) {
  inputs.emit(std::string(prefix) + "-failed", json::object{{"trigger", trigger}, {"error", error}});
  update_status(inputs, which, [&](json::object& status) {
    status["phase"] = "failed";
    if (measurement_error) status["error"] = error;
  });
  schedule(inputs, which, next, after(now, kDay));
}

void mark_measured(const CycleInputs& inputs, Which which, const json::object& measurement) {
  update_status(inputs, which, [&](json::object& status) {
    status["phase"] = "measured";
    status["measurement"] = measurement;
    status.erase("error");
  });
}

}  // namespace

bool hub_request_due(const Timestamp& now, const std::optional<Timestamp>& last_attempt) {
  return !last_attempt || now.unix_seconds() - last_attempt->unix_seconds() >= kRetryFloorSeconds;
}

bool automatic_run_due(const Timestamp& now, const std::optional<Timestamp>& next_attempt,
                       bool ineligible, bool journal_present) {
  return !ineligible && !journal_present && (!next_attempt || *next_attempt <= now);
}

DiskBenchmarkCycle::DiskBenchmarkCycle(CycleInputs inputs, std::filesystem::path state_directory)
    : inputs_(std::move(inputs)), state_directory_(std::move(state_directory)) {}

void DiskBenchmarkCycle::schedule_next(const Timestamp& when) {
  schedule(inputs_, Which::Disk, next_attempt_, when);
}

CycleResult DiskBenchmarkCycle::run(Timestamp now, std::string trigger) {
  constexpr std::string_view kPrefix = "disk-benchmark";
  last_attempt_ = now;
  update_status(inputs_, Which::Disk, [&](json::object& status) {
    status["phase"] = "running";
    status["trigger"] = trigger;
    status.erase("refusal");
  });
  // The probes read the kernel's files and the sweep lists the directory: off the io thread.
  auto probing = kelvo_support::blocking_pool::run(inputs_.blocking->get_executor(), [this] {
    const hardware::PowerReading power = inputs_.probe.probe_power();
    return std::pair{power, disk_probe::preflight(state_directory_, power)};
  });
  const auto [power, preflight] = co_await std::move(probing);
  if (!preflight) {
    const auto refusal = preflight.error();
    inputs_.emit("disk-benchmark-refused",
                 json::object{{"trigger", trigger},
                              {"code", disk_probe::refusal_code(refusal)},
                              {"reason", disk_probe::refusal_reason(refusal)},
                              {"onAc", kelvo_support::json::bool_or_null(power.on_ac_power)}});
    update_status(inputs_, Which::Disk, [&](json::object& status) {
      status["phase"] = "refused";
      status["refusal"] = disk_probe::refusal_json(refusal);
    });
    const bool power_refusal = refusal == disk_probe::DiskRefusal::OnBattery ||
                               refusal == disk_probe::DiskRefusal::PowerUnknown;
    schedule_next(after(now, power_refusal ? kHour : kDay));
    co_return std::expected<void, SessionFailure>{};
  }

  auto sweeping = kelvo_support::blocking_pool::run(
      inputs_.blocking->get_executor(),
      [this] { return disk::sweep_stale_disk_benchmark_files(state_directory_); });
  const std::uint64_t swept = co_await std::move(sweeping);
  std::optional<std::expected<disk::DiskBenchmarkMeasurement, disk::DiskBenchmarkError>> measured;
  // Named: temporaries inside co_await are not safe with this compiler.
  std::function<void()> work = [&] {
    const auto checkpoint = [this] {
      if (inputs_.abandoned && inputs_.abandoned()) throw std::runtime_error(kAbandoned);
    };
    measured = disk::run_disk_benchmark(state_directory_, inputs_.clock(), checkpoint);
  };
  const auto task_failure = co_await run_blocking(*inputs_.blocking, std::move(work));
  if (task_failure || !measured) {
    report_failure(inputs_, Which::Disk, kPrefix, trigger,
                   task_failure.value_or("the measurement task did not complete"), false, now,
                   next_attempt_);
    co_return std::expected<void, SessionFailure>{};
  }
  if (!*measured) {
    report_failure(inputs_, Which::Disk, kPrefix, trigger, measured->error().message(), true, now,
                   next_attempt_);
    co_return std::expected<void, SessionFailure>{};
  }

  const json::object measurement = disk_probe::measurement_json(**measured);
  inputs_.emit("disk-benchmark-measured",
               json::object{{"trigger", trigger},
                            {"sweptStaleFiles", swept},
                            {"sampleBytes", member_or_null(measurement, "sampleBytes")},
                            {"samples", member_or_null(measurement, "samples")},
                            {"writeMedianBytesPerSecond",
                             member_or_null(measurement, "writeMedianBytesPerSecond")},
                            {"readMedianBytesPerSecond",
                             member_or_null(measurement, "readMedianBytesPerSecond")},
                            {"durability", member_or_null(measurement, "durability")},
                            {"pageCacheBypass", member_or_null(measurement, "pageCacheBypass")},
                            {"mediansComputedLocally", true},
                            {"pageCacheEffectsExcluded", false},
                            {"selfReported", true},
                            {"capacityCertified", false},
                            {"schedulingAuthority", "advisory"}});
  mark_measured(inputs_, Which::Disk, measurement);

  auto held = co_await submission_gate(inputs_, Which::Disk, kPrefix, trigger, now, next_attempt_);
  if (!held) co_return std::unexpected(held.error());
  if (!*held) co_return std::expected<void, SessionFailure>{};

  const disk_probe::BenchmarkSubmission submission{
      *(*held)->client, *(*held)->credential,
      disk_probe::ReportIdentity{inputs_.source_sha, inputs_.agent_version, (*held)->node_id,
                                 (*held)->session_id}};
  json::object hub;
  bool rejected = false;
  bool unavailable = false;
  std::optional<Timestamp> latest;
  for (const auto phase : {disk_probe::DiskPhase::Write, disk_probe::DiskPhase::Read}) {
    const bool write = phase == disk_probe::DiskPhase::Write;
    const auto answer = co_await disk_probe::submit_phase(submission, **measured, phase);
    auto outcome = settle_submission(
        inputs_, kPrefix, trigger, write ? disk_probe::kWriteBenchmarkId : disk_probe::kReadBenchmarkId,
        answer);
    rejected = rejected || outcome.kind == PhaseKind::Rejected;
    unavailable = unavailable || outcome.kind == PhaseKind::Unavailable;
    if (outcome.valid_until && (!latest || *latest < *outcome.valid_until)) {
      latest = outcome.valid_until;
    }
    hub[write ? "write" : "read"] = std::move(outcome.hub_entry);
  }
  update_status(inputs_, Which::Disk, [&](json::object& status) { status["hub"] = hub; });
  if (unavailable) {
    schedule_next(after(now, kHour));
  } else if (rejected || !latest) {
    schedule_next(after(now, kDay));
  } else {
    schedule_next(*latest);
  }
  co_return std::expected<void, SessionFailure>{};
}

HostBandwidthCycle::HostBandwidthCycle(
    CycleInputs inputs,
    std::function<std::vector<kelvo_agent_core::protocol::AcceleratorVendor>()> accelerators)
    : inputs_(std::move(inputs)), accelerators_(std::move(accelerators)) {}

void HostBandwidthCycle::schedule_next(const Timestamp& when) {
  schedule(inputs_, Which::HostBandwidth, next_attempt_, when);
}

CycleResult HostBandwidthCycle::run(Timestamp now, std::string trigger) {
  constexpr std::string_view kPrefix = "host-bandwidth";
  last_attempt_ = now;
  const auto vendors = accelerators_ ? accelerators_()
                                     : std::vector<kelvo_agent_core::protocol::AcceleratorVendor>{};
  const json::object accelerator_copy = host_bandwidth_probe::accelerator_copy_json(vendors);
  update_status(inputs_, Which::HostBandwidth, [&](json::object& status) {
    status["phase"] = "running";
    status["trigger"] = trigger;
    status["acceleratorCopy"] = accelerator_copy;
    status.erase("refusal");
  });
  // The probes read the kernel's files: off the io thread.
  auto probing = kelvo_support::blocking_pool::run(inputs_.blocking->get_executor(), [this] {
    return std::tuple{inputs_.probe.probe_power().on_ac_power,
                      inputs_.probe.probe_thermal_nominal(),
                      inputs_.probe.probe_memory_available_bytes(),
                      inputs_.probe.probe_physical_cores()};
  });
  const auto [on_ac, thermal, memory, physical_cores] = co_await std::move(probing);
  if (const auto refusal = host_bandwidth_probe::precondition(on_ac, thermal, memory)) {
    inputs_.emit("host-bandwidth-refused",
                 json::object{{"trigger", trigger},
                              {"code", host_bandwidth_probe::refusal_code(*refusal)},
                              {"reason", host_bandwidth_probe::refusal_reason(*refusal)},
                              {"onAc", kelvo_support::json::bool_or_null(on_ac)},
                              {"thermalNominal", kelvo_support::json::bool_or_null(thermal)},
                              {"memoryAvailableBytes",
                               memory ? json::value(*memory) : json::value(nullptr)}});
    update_status(inputs_, Which::HostBandwidth, [&](json::object& status) {
      status["phase"] = "refused";
      status["refusal"] = host_bandwidth_probe::refusal_json(*refusal);
    });
    const bool memory_unknown =
        *refusal == host_bandwidth_probe::HostBandwidthRefusal::MemoryUnknown;
    schedule_next(after(now, memory_unknown ? kDay : kHour));
    co_return std::expected<void, SessionFailure>{};
  }

  const std::uint32_t threads =
      host_bandwidth_probe::thread_count(physical_cores);
  std::optional<std::expected<bandwidth::HostBandwidthBenchmarkMeasurement,
                              bandwidth::HostBandwidthBenchmarkError>>
      measured;
  std::function<void()> work = [&] {
    measured = bandwidth::run_host_bandwidth_benchmark(inputs_.clock(), threads);
  };
  const auto task_failure = co_await run_blocking(*inputs_.blocking, std::move(work));
  if (task_failure || !measured) {
    report_failure(inputs_, Which::HostBandwidth, kPrefix, trigger,
                   task_failure.value_or("the measurement task did not complete"), false, now,
                   next_attempt_);
    co_return std::expected<void, SessionFailure>{};
  }
  if (!*measured) {
    report_failure(inputs_, Which::HostBandwidth, kPrefix, trigger, measured->error().message(),
                   true, now, next_attempt_);
    co_return std::expected<void, SessionFailure>{};
  }

  const json::object measurement = host_bandwidth_probe::measurement_json(**measured);
  json::object fields{{"trigger", trigger}};
  for (const char* key : {"sampleBytes", "samples", "medianBytesPerSecond", "threads",
                          "workingSetBytes", "kernel", "buildProfile"}) {
    fields[key] = member_or_null(measurement, key);
  }
  fields["mediansComputedLocally"] = true;
  fields["cacheEffectsExcluded"] = false;
  fields["engineComparable"] = false;
  fields["selfReported"] = true;
  fields["capacityCertified"] = false;
  fields["schedulingAuthority"] = "advisory";
  inputs_.emit("host-bandwidth-measured", std::move(fields));
  mark_measured(inputs_, Which::HostBandwidth, measurement);

  auto held =
      co_await submission_gate(inputs_, Which::HostBandwidth, kPrefix, trigger, now, next_attempt_);
  if (!held) co_return std::unexpected(held.error());
  if (!*held) co_return std::expected<void, SessionFailure>{};

  const disk_probe::BenchmarkSubmission submission{
      *(*held)->client, *(*held)->credential,
      disk_probe::ReportIdentity{inputs_.source_sha, inputs_.agent_version, (*held)->node_id,
                                 (*held)->session_id}};
  const auto answer = co_await host_bandwidth_probe::submit(submission, **measured);
  auto outcome =
      settle_submission(inputs_, kPrefix, trigger, host_bandwidth_probe::kBenchmarkId, answer);
  update_status(inputs_, Which::HostBandwidth,
                [&](json::object& status) { status["hub"] = outcome.hub_entry; });
  switch (outcome.kind) {
    case PhaseKind::Accepted:
      schedule_next(*outcome.valid_until);
      break;
    case PhaseKind::Rejected:
      schedule_next(after(now, kDay));
      break;
    case PhaseKind::Unavailable:
      schedule_next(after(now, kHour));
      break;
  }
  co_return std::expected<void, SessionFailure>{};
}

}  // namespace kelvo_agent::benchmark
