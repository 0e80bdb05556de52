#include "agent/benchmark/benchmark_commands.hpp"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <ostream>
#include <tuple>
#include <utility>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/host/disk_probe.hpp"
#include "agent/host/hardware.hpp"
#include "agent/host/hardware_commands.hpp"
#include "agent/host/host_bandwidth_probe.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent_core/benchmarks/benchmark.hpp"
#include "agent_core/benchmarks/disk_benchmark.hpp"
#include "agent_core/benchmarks/host_bandwidth_benchmark.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::benchmark {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace disk = kelvo_agent_core::disk_benchmark;
namespace bandwidth = kelvo_agent_core::host_bandwidth_benchmark;
using kelvo_support::Timestamp;
using kelvo_support::environment::switch_enabled;

constexpr std::string_view kSourceShaRefusal =
    "benchmark submission requires an exact compiled source SHA";
constexpr std::string_view kDiskReceiptTag = "kelvo.disk-benchmark-receipt/1";
constexpr std::string_view kBandwidthReceiptTag = "kelvo.host-bandwidth-benchmark-receipt/1";

std::unexpected<CommandError> fail(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

void print(std::ostream& out, const json::value& record) {
  out << json::serialize(record) << '\n';
  out.flush();
}

disk_probe::ReportIdentity report_identity(const EnrolledIdentity& enrolled,
                                           const HubSession& hub) {
  return {std::string(build_info::source_sha()), std::string(build_info::kAgentVersion),
          enrolled.record.node_id, hub.session.session_id};
}

}  // namespace

bool exact_source_sha(std::string_view sha) {
  return sha.size() == 40 && std::all_of(sha.begin(), sha.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::expected<EnrolledIdentity, CommandError> prepare_enrolled_identity(const IdentityRules& rules,
                                                                        const Timestamp& now,
                                                                        const EnvLookup& env) {
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state_path) return std::unexpected(state_path.error());
  auto record = identity::load_identity(*state_path);
  if (!record) return fail(record.error().message());
  if (record->schema_version != identity::kIdentityTag ||
      (rules.require_active && record->credential_state != identity::CredentialState::Active)) {
    return fail(std::string(rules.refusal));
  }
  if (rules.check_expiry) {
    if (auto fresh = check_credential_expiry(*record, now); !fresh) {
      return std::unexpected(fresh.error());
    }
  }
  return EnrolledIdentity{std::filesystem::path(*state_path), std::move(*record)};
}

std::expected<void, CommandError> check_credential_expiry(const identity::IdentityRecord& record,
                                                          const Timestamp& now) {
  const auto expires = Timestamp::parse_rfc3339(record.credential_expires_at);
  if (!expires) return fail("invalid RFC 3339 time");
  if (*expires <= now) return fail("device credential has expired");
  return {};
}

asio::awaitable<std::expected<HubSession, CommandError>> open_hub_session(
    const identity::IdentityRecord& record, std::string_view agent_version, const EnvLookup& env) {
  auto credential = kelvo_agent_core::protocol::DeviceCredential::parse(record.credential);
  if (!credential) co_return fail(std::string(message(credential.error())));
  auto made = off_io([&env] { return client_from_environment(env); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(client.error());
  auto session = co_await client->open_session(*credential, agent_version);
  if (!session) co_return fail(hub_failure_text(*client, session.error()));
  co_return HubSession{std::move(*client), std::move(*credential), std::move(*session)};
}

asio::awaitable<std::optional<std::string>> run_blocking(asio::thread_pool& pool,
                                                         std::function<void()> work) {
  try {
    auto running = kelvo_support::blocking_pool::run_void(pool.get_executor(), std::move(work));
    co_await std::move(running);
  } catch (const std::exception& failure) {
    co_return std::string(failure.what());
  }
  co_return std::nullopt;
}

asio::awaitable<Outcome> benchmark_once(std::ostream& out, EnvLookup env) {
  if (!switch_enabled("KELVO_ALLOW_BENCHMARK_SESSION", env)) {
    co_return fail("benchmark session requires KELVO_ALLOW_BENCHMARK_SESSION=1");
  }
  if (!exact_source_sha(build_info::source_sha())) co_return fail(std::string(kSourceShaRefusal));
  auto preparing = off_io([&env] {
    return prepare_enrolled_identity({.require_active = false}, Timestamp::now(), env);
  });
  auto enrolled = co_await std::move(preparing);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  auto hub = co_await open_hub_session(enrolled->record, build_info::kAgentVersion, env);
  if (!hub) co_return std::unexpected(hub.error());

  auto measuring = off_io(
      [] { return kelvo_agent_core::benchmark::run_sha256_manifest_benchmark(Timestamp::now()); });
  const auto measured = co_await std::move(measuring);
  const auto& runner = kelvo_agent_core::runner::built_in_runners()[0];
  kelvo_agent_core::protocol::AgentBenchmarkReport report;
  report.report_id = kelvo_support::Uuid::generate_v4();
  report.node_id = enrolled->record.node_id;
  report.session_id = hub->session.session_id;
  report.benchmark_id = kelvo_agent_core::benchmark::kSha256ManifestBenchmarkId;
  report.runner_digest = runner.certified_runner_digest;
  report.runner_implementation_digest = runner.certified_implementation_digest;
  report.benchmark_input_digest = measured.benchmark_input_digest;
  report.source_sha = build_info::source_sha();
  report.agent_version = build_info::kAgentVersion;
  report.observed_at = measured.observed_at;
  report.sample_bytes = measured.sample_bytes;
  report.sample_durations_nanoseconds = measured.sample_durations_nanoseconds;
  auto receipt = co_await hub->client.submit_benchmark(hub->credential, report);
  if (!receipt) co_return fail(hub_failure_text(hub->client, receipt.error()));
  print(out, disk_probe::receipt_json(*receipt));
  co_return Outcome{};
}

asio::awaitable<Outcome> disk_benchmark_once(std::ostream& out, EnvLookup env) {
  if (!switch_enabled("KELVO_ALLOW_BENCHMARK_SESSION", env)) {
    co_return fail("disk benchmark session requires KELVO_ALLOW_BENCHMARK_SESSION=1");
  }
  if (!exact_source_sha(build_info::source_sha())) co_return fail(std::string(kSourceShaRefusal));
  auto preparing = off_io([&env] { return prepare_enrolled_identity({}, Timestamp::now(), env); });
  auto enrolled = co_await std::move(preparing);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  const std::filesystem::path directory = enrolled->state_path.parent_path();
  if (directory.empty()) co_return fail("the agent state path has no parent directory");

  // The probes read the kernel's files and the sweep lists the directory: off the io thread.
  auto probing = off_io([&directory] {
    const hardware::PowerReading power = hardware::HostProbe().probe_power();
    return std::pair{power, disk_probe::preflight(directory, power)};
  });
  const auto [power, preflight] = co_await std::move(probing);
  if (!preflight) {
    json::object refused;
    refused["code"] = disk_probe::refusal_code(preflight.error());
    refused["directory"] = directory.string();
    refused["onAc"] = kelvo_support::json::bool_or_null(power.on_ac_power);
    refused["reason"] = disk_probe::refusal_reason(preflight.error());
    refused["schemaVersion"] = kDiskReceiptTag;
    refused["status"] = "refused";
    print(out, refused);
    co_return Outcome{};
  }
  auto sweeping = off_io([&directory] { return disk::sweep_stale_disk_benchmark_files(directory); });
  const std::uint64_t swept = co_await std::move(sweeping);
  std::optional<std::expected<disk::DiskBenchmarkMeasurement, disk::DiskBenchmarkError>> measured;
  asio::thread_pool pool(1);
  // Named: temporaries inside co_await are not safe with this compiler.
  std::function<void()> work = [&] {
    measured = disk::run_disk_benchmark(directory, Timestamp::now());
  };
  const auto task_failure = co_await run_blocking(pool, std::move(work));
  pool.join();
  if (task_failure) co_return fail(*task_failure);
  if (!*measured) co_return fail(measured->error().message());

  auto hub = co_await open_hub_session(enrolled->record, build_info::kAgentVersion, env);
  if (!hub) co_return std::unexpected(hub.error());
  const disk_probe::BenchmarkSubmission submission{hub->client, hub->credential,
                                                   report_identity(*enrolled, *hub)};
  auto write =
      co_await disk_probe::submit_phase(submission, **measured, disk_probe::DiskPhase::Write);
  if (!write) co_return fail(write.error().message());
  auto read =
      co_await disk_probe::submit_phase(submission, **measured, disk_probe::DiskPhase::Read);
  if (!read) co_return fail(read.error().message());

  json::object accepted;
  accepted["measurement"] = disk_probe::measurement_json(**measured);
  accepted["receipts"] = json::object{{"read", disk_probe::receipt_json(*read)},
                                      {"write", disk_probe::receipt_json(*write)}};
  accepted["schemaVersion"] = kDiskReceiptTag;
  accepted["status"] = "accepted";
  accepted["sweptStaleFiles"] = swept;
  print(out, accepted);
  co_return Outcome{};
}

asio::awaitable<Outcome> host_bandwidth_benchmark_once(std::ostream& out, EnvLookup env) {
  const bool measure_only = switch_enabled("KELVO_BENCHMARK_MEASURE_ONLY", env);
  if (!measure_only) {
    if (!switch_enabled("KELVO_ALLOW_BENCHMARK_SESSION", env)) {
      co_return fail(
          "host bandwidth benchmark session requires KELVO_ALLOW_BENCHMARK_SESSION=1 (or "
          "KELVO_BENCHMARK_MEASURE_ONLY=1 to measure without a hub)");
    }
    if (!exact_source_sha(build_info::source_sha())) co_return fail(std::string(kSourceShaRefusal));
  }
  // The probes read the kernel's files: off the io thread.
  auto probing = off_io([] {
    const hardware::HostProbe probe;
    return std::tuple{probe.probe_power().on_ac_power, probe.probe_thermal_nominal(),
                      probe.probe_memory_available_bytes(), probe.probe_physical_cores()};
  });
  const auto [on_ac, thermal, memory, physical_cores] = co_await std::move(probing);
  if (const auto refusal = host_bandwidth_probe::precondition(on_ac, thermal, memory)) {
    json::object refused;
    refused["code"] = host_bandwidth_probe::refusal_code(*refusal);
    refused["memoryAvailableBytes"] = memory ? json::value(*memory) : json::value(nullptr);
    refused["onAc"] = kelvo_support::json::bool_or_null(on_ac);
    refused["reason"] = host_bandwidth_probe::refusal_reason(*refusal);
    refused["schemaVersion"] = kBandwidthReceiptTag;
    refused["status"] = "refused";
    refused["thermalNominal"] = kelvo_support::json::bool_or_null(thermal);
    print(out, refused);
    co_return Outcome{};
  }
  const std::uint32_t threads = host_bandwidth_probe::thread_count(physical_cores);
  std::optional<std::expected<bandwidth::HostBandwidthBenchmarkMeasurement,
                              bandwidth::HostBandwidthBenchmarkError>>
      measured;
  asio::thread_pool pool(1);
  std::function<void()> work = [&] {
    measured = bandwidth::run_host_bandwidth_benchmark(Timestamp::now(), threads);
  };
  const auto task_failure = co_await run_blocking(pool, std::move(work));
  pool.join();
  if (task_failure) co_return fail(*task_failure);
  if (!*measured) co_return fail(measured->error().message());

  if (measure_only) {
    auto listing = off_io([] { return hardware::CommandProbe().probe_accelerators(); });
    const auto accelerators = co_await std::move(listing);
    std::vector<kelvo_agent_core::protocol::AcceleratorVendor> vendors;
    for (const auto& accelerator : accelerators) vendors.push_back(accelerator.vendor);
    json::object record;
    record["acceleratorCopy"] = host_bandwidth_probe::accelerator_copy_json(vendors);
    record["measureOnly"] = true;
    record["measurement"] = host_bandwidth_probe::measurement_json(**measured);
    record["schemaVersion"] = kBandwidthReceiptTag;
    record["status"] = "measured";
    record["submitted"] = false;
    print(out, record);
    co_return Outcome{};
  }
  auto preparing = off_io([&env] { return prepare_enrolled_identity({}, Timestamp::now(), env); });
  auto enrolled = co_await std::move(preparing);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  auto hub = co_await open_hub_session(enrolled->record, build_info::kAgentVersion, env);
  if (!hub) co_return std::unexpected(hub.error());
  // Named: braced temporaries inside co_await are not safe with this compiler.
  const disk_probe::BenchmarkSubmission submission{hub->client, hub->credential,
                                                   report_identity(*enrolled, *hub)};
  auto receipt = co_await host_bandwidth_probe::submit(submission, **measured);
  if (!receipt) co_return fail(hub_failure_text(hub->client, receipt.error()));
  json::object accepted;
  accepted["measurement"] = host_bandwidth_probe::measurement_json(**measured);
  accepted["receipt"] = host_bandwidth_probe::receipt_json(*receipt);
  accepted["schemaVersion"] = kBandwidthReceiptTag;
  accepted["status"] = "accepted";
  print(out, accepted);
  co_return Outcome{};
}

}  // namespace kelvo_agent::benchmark
