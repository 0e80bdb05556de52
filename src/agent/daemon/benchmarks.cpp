// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>
#include <vector>

#include "agent/base/build_info.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/journal/journal_file.hpp"

namespace kelvo_agent::daemon {

// The cycles reach the hub through the session step. The credential current when it answered
// is kept here for the length of one submission; the step's own error is kept whole, so the run
// ends with it rather than with its text.
struct BenchmarkHubAccess {
  std::optional<kelvo_agent_core::protocol::DeviceCredential> credential;
  std::optional<CommandError> failure;
};

namespace {

namespace bench = kelvo_agent::benchmark;
using kelvo_support::Timestamp;

bench::CycleInputs cycle_inputs(DaemonRuntime& runtime,
                                const std::shared_ptr<BenchmarkHubAccess>& access) {
  auto ensure = [&runtime, access](Timestamp now)
      -> Task<std::expected<std::optional<bench::HeldSession>, bench::SessionFailure>> {
    auto held = co_await ensure_session(runtime, now);
    if (!held) {
      access->failure = held.error();
      co_return std::unexpected(bench::SessionFailure{held.error().display()});
    }
    if (!*held || !runtime.session) co_return std::optional<bench::HeldSession>{};
    access->credential = runtime.credential->get();
    co_return bench::HeldSession{runtime.hub.get(), &*access->credential, runtime.node_id,
                                 runtime.session->session_id};
  };
  return bench::CycleInputs{
      .probe = hardware::HostProbe(runtime.sensing.root),
      .clock = [] { return Timestamp::now(); },
      .blocking = runtime.blocking.get(),
      .control = runtime.control,
      .emit = [&runtime](std::string_view event,
                         boost::json::object fields) { runtime.emit(event, fields); },
      .ensure_session = std::move(ensure),
      .source_sha = std::string(build_info::source_sha()),
      .agent_version = std::string(build_info::kAgentVersion),
      .abandoned = [stop = runtime.stop.stop] { return stop->stopping.load(); }};
}

DaemonBenchmarks& benchmarks_of(DaemonRuntime& runtime) {
  if (runtime.benchmarks) return *runtime.benchmarks;
  auto access = std::make_shared<BenchmarkHubAccess>();
  auto vendors = [&runtime] {
    std::vector<kelvo_agent_core::protocol::AcceleratorVendor> sensed;
    if (!runtime.capabilities) return sensed;
    for (const auto& accelerator : runtime.capabilities->accelerators) {
      sensed.push_back(accelerator.vendor);
    }
    return sensed;
  };
  return runtime.benchmarks.emplace(DaemonBenchmarks{
      .disk = bench::DiskBenchmarkCycle(cycle_inputs(runtime, access), runtime.state_dir),
      .host_bandwidth = bench::HostBandwidthCycle(cycle_inputs(runtime, access), vendors),
      .access = access});
}

// Whether an automatic run is due: eligible and spaced, then an empty journal (read only then,
// on the blocking pool).
Task<std::expected<bool, CommandError>> idle_run_due(const DaemonRuntime& runtime,
                                                     const Timestamp& now,
                                                     const std::optional<Timestamp>& next_attempt) {
  if (!bench::automatic_run_due(now, next_attempt, runtime.ineligible_label.has_value(), false)) {
    co_return false;
  }
  auto loading = on_pool(runtime, [&path = runtime.journal_path] { return journal::load(path); });
  auto loaded = co_await std::move(loading);
  // A passing descriptor shortage only puts the run off to a later cycle.
  if (!loaded && loaded.error().transient()) co_return false;
  if (!loaded) co_return std::unexpected(CommandError::message(loaded.error().message()));
  co_return !loaded->has_value();
}

using Trigger = std::expected<std::optional<std::string_view>, CommandError>;

// The trigger of this cycle's run, none when nothing is due. A hub that keeps asking runs the
// benchmark again once the retry floor has passed since the last run.
template <class Cycle>
Task<Trigger> trigger_of(const DaemonRuntime& runtime, const Timestamp& now, const Cycle& cycle,
                         bool on_demand, bool hub_requested) {
  if (on_demand) co_return "on-demand";
  if (hub_requested && bench::hub_request_due(now, cycle.last_attempt())) {
    co_return "hub-requested";
  }
  const auto next_attempt = cycle.next_attempt();
  auto due = co_await idle_run_due(runtime, now, next_attempt);
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (*due) co_return "idle-eligible";
  co_return std::nullopt;
}

template <class Cycle>
Task<Outcome> run_one(DaemonRuntime& runtime, Cycle& cycle, bool on_demand, bool hub_requested) {
  const auto now = Timestamp::now();
  auto triggering = trigger_of(runtime, now, cycle, on_demand, hub_requested);
  auto trigger = co_await std::move(triggering);
  if (!trigger) co_return std::unexpected(std::move(trigger.error()));
  if (!*trigger) co_return Outcome{};
  std::expected<void, bench::SessionFailure> ran;
  auto running = cycle.run(now, std::string(**trigger));
  // A stop during the measurement ends it at its next sample; the race waits for that, so the
  // benchmark file is gone before the drain starts.
  const bool finished =
      co_await until_stopped(keep_result(std::move(running), ran), *runtime.stop.stop);
  if (!finished || ran) co_return Outcome{};
  auto failure = std::exchange(runtime.benchmarks->access->failure, std::nullopt);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::unexpected(CommandError::message(std::move(ran.error().message)));
}

}  // namespace

Task<Outcome> run_benchmarks(DaemonRuntime& runtime) {
  // Each request is taken every cycle, so one made while its benchmark is off is dropped.
  const bool disk_on_demand =
      runtime.control && runtime.control->take_flag(control::RequestFlag::DiskBenchmark);
  const bool disk_hub = std::exchange(runtime.hub_disk_benchmark_requested, false);
  if (runtime.disk_benchmark_enabled && runtime.blocking) {
    auto disk = co_await run_one(runtime, benchmarks_of(runtime).disk, disk_on_demand, disk_hub);
    if (!disk) co_return disk;
  }
  const bool bandwidth_on_demand =
      runtime.control && runtime.control->take_flag(control::RequestFlag::HostBandwidth);
  if (!runtime.host_bandwidth_benchmark_enabled || !runtime.blocking || runtime.stop.stopping()) {
    co_return Outcome{};
  }
  co_return co_await run_one(runtime, benchmarks_of(runtime).host_bandwidth, bandwidth_on_demand,
                             false);
}

}  // namespace kelvo_agent::daemon
