// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/cli/run_once.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <ostream>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/base/durable_write.hpp"
#include "agent/base/node_beat.hpp"
#include "agent/benchmark/benchmark_commands.hpp"
#include "agent/child_runner/child_runner.hpp"
#include "agent/cli/heartbeat_once.hpp"
#include "agent/control_router/state_environment.hpp"
#include "agent/host/contribution.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/journal/artifact_verification.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/journal/submission.hpp"
#include "agent/linux_state/state_hold.hpp"
#include "agent/work/work.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/native_batch_runner.hpp"
#include "agent_core/runners/runner.hpp"
#include "agent_core/runners/sha256_manifest_runner.hpp"
#include "agent_core/state/state.hpp"
#include "support/json_value.hpp"
#include "support/time.hpp"

namespace kelvo_agent {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace state = kelvo_agent_core::state;
namespace runner = kelvo_agent_core::runner;
namespace outcome = child_runner::outcome;
using identity::IdentityRecord;
using kelvo_support::Timestamp;

CommandError fail(std::string text) { return CommandError::message(std::move(text)); }

// The command's event lines go out with its records, as the daemon's do.
Emit events_on(std::ostream& out) {
  return [&out](std::string_view event, const boost::json::object& fields) {
    daemon_receipt(event, fields, out);
  };
}

void print(std::ostream& out, const boost::json::object& record) {
  out << kelvo_support::json::write_sorted(record) << '\n';
  out.flush();
}

boost::json::object available(const kelvo_support::Uuid& node_id, std::string_view reason) {
  return {{"acceptedWork", false},
          {"nodeId", node_id.to_string()},
          {"reason", reason},
          {"status", "available"}};
}

Outcome apply(state::AgentMachine& machine, const state::AgentEvent& event) {
  if (auto applied = machine.apply(event); !applied) {
    return std::unexpected(fail(std::string(message(applied.error()))));
  }
  return {};
}

// Only the hash-manifest, WebAssembly and native runners run in the child; any other certified
// runner would otherwise be answered with a hash manifest of its input.
Outcome runnable_here(const protocol::AssignmentGrant& grant) {
  const auto found = runner::find_certified_runner(grant.runner_digest);
  if (found && (found->kind == runner::RunnerKind::Sha256Manifest ||
                found->kind == runner::RunnerKind::WasmBatch ||
                found->kind == runner::RunnerKind::NativeBatch)) {
    return {};
  }
  return std::unexpected(
      fail("run-once runs only hash-manifest, WebAssembly and native batch assignments"));
}

struct Artifacts {
  std::vector<std::uint8_t> input;
  std::optional<std::vector<std::uint8_t>> module;
  std::optional<std::vector<std::uint8_t>> spec;
  std::optional<std::filesystem::path> tool;
};

boost::asio::awaitable<std::expected<Artifacts, CommandError>> fetch_artifacts(
    const kelvo_agent_core::client::AgentClient& client,
    const protocol::DeviceCredential& credential, const protocol::AssignmentGrant& grant) {
  Artifacts fetched;
  auto input = co_await client.download_assigned_artifact(credential, grant);
  if (!input) co_return std::unexpected(fail(hub_failure_text(client, input.error())));
  if (auto verified = kelvo_agent_core::sha256_manifest_runner::verify_input_artifact(
          *input, grant.input_digest, grant.input_size_bytes);
      !verified) {
    co_return std::unexpected(fail(std::string(runner::message(verified.error()))));
  }
  fetched.input = std::move(*input);
  if (grant.runner_digest == runner::wasm_batch_runner_digest()) {
    auto module = co_await client.download_workload_module(credential, grant);
    if (!module) co_return std::unexpected(fail(hub_failure_text(client, module.error())));
    if (auto verified = journal::verify_wasm_module(*module, grant); !verified) {
      co_return std::unexpected(fail(std::string(journal::message(verified.error()))));
    }
    fetched.module = std::move(*module);
  } else if (grant.runner_digest == runner::native_batch_runner_digest()) {
    auto spec = co_await client.download_workload_module(credential, grant);
    if (!spec) co_return std::unexpected(fail(hub_failure_text(client, spec.error())));
    if (auto verified = journal::verify_native_spec(*spec, grant); !verified) {
      co_return std::unexpected(fail(std::string(journal::message(verified.error()))));
    }
    auto parsed = kelvo_agent_core::native_batch_runner::parse_native_job_spec(
        std::string_view(reinterpret_cast<const char*>(spec->data()), spec->size()));
    if (!parsed) co_return std::unexpected(fail(std::string(protocol::message(parsed.error()))));
    const auto policy_path =
        kelvo_support::environment::process_environment()("KELVO_CONTRIBUTION_POLICY_PATH");
    if (!policy_path) {
      co_return std::unexpected(fail("the native tier needs KELVO_CONTRIBUTION_POLICY_PATH"));
    }
    auto reading = off_io([&policy_path] { return contribution::load_native_tools(*policy_path); });
    auto tools = co_await std::move(reading);
    if (!tools) co_return std::unexpected(fail(tools.error().message()));
    const auto found = tools->find(parsed->tool.name);
    if (found == tools->end()) {
      co_return std::unexpected(
          fail("the tool " + parsed->tool.name + " is not declared in native-tools.json"));
    }
    fetched.tool = found->second;
    fetched.spec = std::move(*spec);
  }
  co_return fetched;
}

}  // namespace

boost::asio::awaitable<Outcome> run_once(std::ostream& out) {
  if (!local_work_enabled()) co_return local_work_disabled("run-once", out);
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  auto journal_text = required_environment("KELVO_AGENT_JOURNAL_PATH");
  if (!journal_text) co_return std::unexpected(std::move(journal_text.error()));
  const std::filesystem::path journal_path = *journal_text;
  auto comparing = off_io([&] { return journal::names_one_file(*state_path, journal_path); });
  if (co_await std::move(comparing)) {
    co_return std::unexpected(fail("identity and work journal paths must be different"));
  }

  // One runner per node: beside a daemon or another run-once on this state, or under a removal,
  // nothing is claimed, downloaded or written, and no hub session is opened. Held to the end.
  auto holding = off_io([&] {
    return linux_state::StateHold::for_run(
        *state_path, linux_state::StateRunner::of_this_process("run-once", std::nullopt));
  });
  auto hold = co_await std::move(holding);
  if (!hold && hold.error().held_elsewhere) {
    co_return std::unexpected(fail(
        "the node's state at " + *state_path + " is held by " +
        linux_state::holder_text(hold.error().holder) +
        ": run-once works a node only while nothing else runs on it, so it claimed nothing and "
        "changed nothing"));
  }
  if (!hold) {
    co_return std::unexpected(
        fail(hold.error().file.string() +
             ": the state cannot be held for the run: " + hold.error().reason));
  }
  if (const auto& record = hold->runner_record()) {
    report_durability(events_on(out), record->path, record->written);
  }

  auto record = co_await load_active_identity(*state_path);
  if (!record) co_return std::unexpected(std::move(record.error()));
  struct Wipe {
    IdentityRecord& r;
    ~Wipe() { identity::wipe_credentials(r); }
  } wipe{*record};
  const auto node_id = record->node_id;

  if (auto fresh = benchmark::check_credential_expiry(*record, Timestamp::now()); !fresh) {
    co_return std::unexpected(std::move(fresh.error()));
  }
  auto credential = protocol::DeviceCredential::parse(record->credential);
  if (!credential)
    co_return std::unexpected(fail(std::string(protocol::message(credential.error()))));
  auto made = off_io([] { return client_from_environment(); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto session = co_await client->open_session(*credential, build_info::kAgentVersion);
  if (!session) co_return std::unexpected(fail(hub_failure_text(*client, session.error())));

  auto sensing = off_io([] {
    const hardware::CapabilitySensor sensor;
    return sensor.sense_capabilities(
        native_jobs_from_environment(), engine_serving_from_environment(), teach_from_environment(),
        citizenship_from_state_environment(), guest_profile_from_state_environment());
  });
  auto capabilities = co_await std::move(sensing);
  if (!capabilities) co_return std::unexpected(fail(capabilities.error().message()));

  {
    const auto beat = node_beat(node_id, session->session_id, 0, Timestamp::now(),
                                kAvailabilitySeconds, *capabilities);
    auto receipt = co_await client->heartbeat(*credential, beat);
    if (!receipt) co_return std::unexpected(fail(hub_failure_text(*client, receipt.error())));
  }

  auto loading = off_io([&journal_path] { return journal::load(journal_path); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(fail(loaded.error().message()));
  std::optional<journal::WorkJournal> held = std::move(*loaded);
  if (!held) {
    auto claimed = co_await client->claim(*credential);
    if (!claimed) co_return std::unexpected(fail(hub_failure_text(*client, claimed.error())));
    if (!*claimed) {
      print(out, available(node_id, "no-compatible-assignment"));
      co_return Outcome{};
    }
    if (auto runnable = runnable_here(**claimed); !runnable) co_return runnable;
    if (auto valid = runner::validate_grant(**claimed, node_id, *capabilities); !valid) {
      co_return std::unexpected(fail(std::string(runner::message(valid.error()))));
    }
    held = journal::WorkJournal::offered(node_id, std::move(**claimed));
    auto storing = off_io([&] { return journal::store(journal_path, *held); });
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(fail(stored.error().message()));
    report_durability(events_on(out), journal_path, *stored);
  }

  const protocol::AssignmentGrant grant = held->grant();
  if (held->node_id != node_id || grant.node_id != node_id) {
    co_return std::unexpected(fail("work journal is scoped to another node"));
  }
  if (auto valid = runner::validate_grant(grant, node_id, *capabilities); !valid) {
    co_return std::unexpected(fail(std::string(runner::message(valid.error()))));
  }
  if (!std::holds_alternative<journal::OfferedPhase>(held->phase)) {
    const journal::Submission submission{.hub = *client,
                                         .credential = *credential,
                                         .journal_path = journal_path,
                                         .node_id = node_id,
                                         .out = out,
                                         .files = command_pool()};
    auto submitted = co_await work::submit_ready_phase(submission, held->phase);
    if (!submitted) co_return std::unexpected(fail(submitted.error().message()));
    co_return Outcome{};
  }
  if (auto runnable = runnable_here(grant); !runnable) co_return runnable;

  if (grant.lease_expires_at <= Timestamp::now()) {
    auto clearing = off_io([&journal_path] { return journal::clear(journal_path); });
    if (auto cleared = co_await std::move(clearing); !cleared) {
      co_return std::unexpected(fail(cleared.error().message()));
    }
    print(out, available(node_id, "local-assignment-lease-expired"));
    co_return Outcome{};
  }
  state::AgentMachine machine;
  for (const state::AgentEvent& event :
       {state::AgentEvent{state::event::Started{node_id}},
        state::AgentEvent{state::event::SessionOpened{session->session_id}},
        state::AgentEvent{state::event::GrantAccepted{grant.assignment_id, grant.fence_token,
                                                      grant.fence_epoch}}}) {
    if (auto applied = apply(machine, event); !applied) co_return applied;
  }

  auto artifacts = co_await fetch_artifacts(*client, *credential, grant);
  if (!artifacts) co_return std::unexpected(std::move(artifacts.error()));

  auto acknowledged = co_await client->acknowledge(*credential, grant);
  if (!acknowledged) {
    const auto* refusal = acknowledged.error().rejection();
    if (refusal == nullptr || refusal->status != 409 || refusal->code != "stale_or_invalid_fence") {
      co_return std::unexpected(fail(hub_failure_text(*client, acknowledged.error())));
    }
    auto clearing = off_io([&journal_path] { return journal::clear(journal_path); });
    if (auto cleared = co_await std::move(clearing); !cleared) {
      co_return std::unexpected(fail(cleared.error().message()));
    }
    print(
        out,
        {{"acceptedWork", false}, {"reason", "acknowledgement-superseded"}, {"status", "halted"}});
    co_return Outcome{};
  }
  if (auto applied = apply(machine, state::event::Acknowledged{}); !applied) co_return applied;

  const auto started = std::chrono::steady_clock::now();
  auto paced = child_runner::paced_execution_seconds_from_environment();
  if (!paced) co_return std::unexpected(fail(paced.error()));
  std::uint64_t downloaded = artifacts->input.size();
  if (artifacts->module) downloaded += artifacts->module->size();
  if (artifacts->spec) downloaded += artifacts->spec->size();
  const auto request = work::child_request(grant, std::move(artifacts->input),
                                           std::move(artifacts->module), std::move(artifacts->spec),
                                           std::move(artifacts->tool), *paced, "/proc/self/exe");
  const std::atomic<bool> never_cancelled{false};
  auto running =
      off_io([&] { return child_runner::run_child_execution(request, never_cancelled); });
  auto ended = co_await std::move(running);
  if (!ended) co_return std::unexpected(fail(ended.error()));
  if (std::holds_alternative<outcome::Cancelled>(*ended)) {
    co_return std::unexpected(fail("workload execution was cancelled unexpectedly"));
  }
  if (std::holds_alternative<outcome::TimedOut>(*ended)) {
    auto clearing = off_io([&journal_path] { return journal::clear(journal_path); });
    if (auto cleared = co_await std::move(clearing); !cleared) {
      co_return std::unexpected(fail(cleared.error().message()));
    }
    print(out, {{"acceptedWork", false},
                {"leaseExpiresAt", grant.lease_expires_at.to_rfc3339()},
                {"maxRuntimeSeconds", grant.policy.max_runtime_seconds},
                {"pacedExecutionSeconds", *paced},
                {"reason", "execution-timed-out"},
                {"status", "halted"}});
    co_return std::unexpected(fail("workload execution exceeded its declared runtime"));
  }
  if (const auto* failed = std::get_if<outcome::Failed>(&*ended)) {
    co_return std::unexpected(fail("workload execution failed: " + failed->message));
  }

  const auto runtime_ms = work::whole_milliseconds(std::chrono::steady_clock::now() - started);
  if (auto applied = apply(machine, state::event::ExecutionStarted{}); !applied) co_return applied;
  const auto ready = work::ready_journal(node_id, grant, *ended, runtime_ms, downloaded);
  auto storing = off_io([&] { return journal::store(journal_path, *ready); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(fail(stored.error().message()));
  report_durability(events_on(out), journal_path, *stored);
  if (auto applied = apply(machine, state::event::ResultReady{}); !applied) co_return applied;
  const journal::Submission submission{.hub = *client,
                                       .credential = *credential,
                                       .journal_path = journal_path,
                                       .node_id = node_id,
                                       .out = out,
                                       .files = command_pool()};
  auto submitted = co_await work::submit_ready_phase(submission, ready->phase);
  if (!submitted) co_return std::unexpected(fail(submitted.error().message()));
  if (*submitted) {
    if (auto applied = apply(machine, state::event::ResultAccepted{}); !applied) co_return applied;
  }
  co_return Outcome{};
}

}  // namespace kelvo_agent
