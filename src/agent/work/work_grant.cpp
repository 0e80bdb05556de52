// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string_view>

#include "agent/control/control.hpp"
#include "agent/journal/artifact_verification.hpp"
#include "agent/membership/membership_documents.hpp"
#include "agent/membership/membership_limits.hpp"
#include "agent/membership/membership_runtime.hpp"
#include "agent/work/work.hpp"
#include "agent/work/work_internal.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/native_batch_runner.hpp"
#include "agent_core/runners/runner.hpp"
#include "agent_core/runners/sha256_manifest_runner.hpp"

namespace kelvo_agent::work {
namespace {

namespace state = kelvo_agent_core::state;
namespace runner = kelvo_agent_core::runner;
using Reason = protocol::AssignmentReleaseReason;

std::string_view worker_cause(runner::RunnerError error) {
  switch (error) {
    case runner::RunnerError::WorkerTierRefusesRunner:
      return "worker_tier_refuses_runner";
    case runner::RunnerError::WorkerShardExceedsRuntime:
      return "worker_shard_exceeds_runtime";
    case runner::RunnerError::WorkerShardExceedsMemory:
      return "worker_shard_exceeds_memory";
    case runner::RunnerError::WorkerShardExceedsInput:
      return "worker_shard_exceeds_input";
    case runner::RunnerError::WorkerShardExceedsModule:
      return "worker_shard_exceeds_module";
    default:
      return {};
  }
}

// The runners this build does not run, by the event that refuses them.
std::optional<std::string_view> unsupported_runner(std::string_view digest) {
  if (runner::runs_in_this_build(digest)) return std::nullopt;
  if (digest == runner::llm_generate_runner_digest()) return "llm-unsupported";
  if (digest == runner::collection_embed_runner_digest()) return "collection-unsupported";
  return "embed-unsupported";
}

std::string_view kind_label(const protocol::AssignmentGrant& grant) {
  if (grant.wasm_module_digest) return "wasm-batch";
  if (grant.llm_model_digest || grant.llm_engine_model) return "serving";
  return "native";
}

void set_executing(WorkContext& context, std::optional<kelvo_support::Uuid> assignment) {
  if (!context.control) return;
  context.control->update(
      [&](control::ControlSnapshot& snapshot) { snapshot.executing_assignment_id = assignment; });
}

// Drop: the journal goes, the hub is not told.
Task<Result> drop(WorkContext& context) {
  if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
  co_return release_if_granted(*context.machine);
}

Task<std::expected<std::vector<std::uint8_t>, WorkFailure>> download_module(
    WorkContext& context, const protocol::AssignmentGrant& grant) {
  const auto bearer = context.credential();
  auto module = co_await context.hub->download_workload_module(bearer, grant);
  if (!module) co_return std::unexpected(failure(WorkError::Hub, module.error().message()));
  co_return std::move(*module);
}

// Hands the grant back without looking at the hub's answer.
Task<void> tell_release(WorkContext& context, const protocol::AssignmentGrant& grant) {
  const auto bearer = context.credential();
  (void)co_await context.hub->release_assignment(bearer, grant, Reason::PolicyPreempted);
}

struct NativeJob {
  std::vector<std::uint8_t> spec;
  std::optional<std::filesystem::path> tool_path;  // none: the owner declares no such tool
  std::string tool;
};

Task<std::expected<NativeJob, WorkFailure>> prepare_native(WorkContext& context,
                                                           const protocol::AssignmentGrant& grant) {
  auto spec = co_await download_module(context, grant);
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  if (auto verified = journal::verify_native_spec(*spec, grant); !verified) {
    co_return std::unexpected(
        failure(WorkError::Verification, std::string(journal::message(verified.error()))));
  }
  auto parsed = kelvo_agent_core::native_batch_runner::parse_native_job_spec(
      std::string_view(reinterpret_cast<const char*>(spec->data()), spec->size()));
  if (!parsed) {
    co_return std::unexpected(
        failure(WorkError::Preparation, std::string(protocol::message(parsed.error()))));
  }
  NativeJob job{.spec = std::move(*spec), .tool_path = std::nullopt, .tool = parsed->tool.name};
  // The owner's tools are read from the policy file.
  auto reading = on_pool(
      context, [&path = context.policy_path] { return contribution::load_native_tools(path); });
  if (auto tools = co_await std::move(reading); tools) {
    if (auto found = tools->find(job.tool); found != tools->end()) job.tool_path = found->second;
  }
  co_return job;
}

// What the checks leave for the run: a child's run, an engine grant, or the grant settled (handed
// back, dropped, or an error that keeps it).
struct EngineGrant {
  protocol::AssignmentGrant grant;
};
using Prepared = std::variant<PreparedRun, EngineGrant, Result>;

// Everything before the run: the checks that may refuse the grant, the downloads with their
// verification and the acknowledgement.
Task<Prepared> prepare_offered(WorkContext& context, DaemonServices& services) {
  auto loaded = co_await load_journal(context);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return Result{};
  const auto* offered = std::get_if<journal::OfferedPhase>(&(*loaded)->phase);
  if (offered == nullptr) co_return Result{};
  const protocol::AssignmentGrant grant = offered->grant;
  if ((*loaded)->node_id != context.node_id || grant.node_id != context.node_id) {
    co_return std::unexpected(failure(WorkError::ForeignJournal));
  }
  const auto assignment = grant.assignment_id.to_string();
  auto& machine = *context.machine;

  if (grant.lease_expires_at <= context.now()) {
    if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
    services.event("lease-expired-locally", {{"assignmentId", assignment}});
    co_return release_if_granted(machine);
  }
  if (context.capabilities == nullptr || !context.capabilities->has_value()) co_return Result{};
  const auto& capabilities = **context.capabilities;
  const auto& membership = *context.membership;

  // Curated limits of a worker.
  std::optional<runner::WorkerBoundary> boundary;
  const auto limits =
      membership::worker_boundary_for(membership.citizenship, membership.curated, grant);
  if (const auto* refused = std::get_if<membership::Refused>(&limits)) {
    boost::json::value module_digest = nullptr;
    if (grant.wasm_module_digest) module_digest = *grant.wasm_module_digest;
    services.event("curated-source-refused",
                   {{"assignmentId", assignment},
                    {"moduleDigest", module_digest},
                    {"cause", refused->reason},
                    {"curatedSource", membership.curated ? "loaded" : "unavailable"}});
    const std::string cause(refused->reason);
    auto releasing = release_within_stop(context, services, cause, Reason::TierRefused);
    co_return co_await std::move(releasing);
  }
  if (const auto* caps = std::get_if<membership::WorkerCaps>(&limits)) {
    boundary = runner::WorkerBoundary{.runtime_cap_seconds = caps->max_runtime_seconds,
                                      .memory_cap_bytes = caps->memory_bytes,
                                      .input_cap_bytes = caps->max_input_bytes,
                                      .module_cap_bytes = caps->module_bytes,
                                      .restricting = true};
  }

  if (membership.citizenship == kelvo_agent::Citizenship::Guest) {
    const auto& profile = membership.guest_profile;
    const bool native_jobs = context.policy != nullptr && context.policy->state().policy &&
                             context.policy->state().policy->native_jobs.value_or(false);
    const bool wasm_allowed = profile && profile->tiers.wasm_batch;
    const bool native_allowed = profile && profile->tiers.native && native_jobs;
    if (auto refusal =
            membership::guest_grant_allowed(wasm_allowed, native_allowed, grant.runner_digest)) {
      services.event("guest-tier-refused", {{"assignmentId", assignment},
                                            {"runnerDigest", grant.runner_digest},
                                            {"cause", *refusal}});
      const std::string cause(*refusal);
      auto releasing = release_within_stop(context, services, cause, Reason::TierRefused);
      co_return co_await std::move(releasing);
    }
  }

  if (auto valid = runner::validate_grant_within(grant, context.node_id, capabilities, boundary);
      !valid) {
    if (const auto cause = worker_cause(valid.error()); !cause.empty()) {
      services.event("worker-refused", {{"assignmentId", assignment},
                                        {"runnerDigest", grant.runner_digest},
                                        {"cause", cause},
                                        {"detail", runner::message(valid.error())}});
      const std::string cause_text(cause);
      auto releasing = release_within_stop(context, services, cause_text, Reason::TierRefused);
      co_return co_await std::move(releasing);
    }
    services.event("grant-incompatible", {{"assignmentId", assignment}});
    co_return co_await drop(context);
  }

  if (const auto refused = unsupported_runner(grant.runner_digest)) {
    services.event(*refused, {{"assignmentId", assignment}, {"cause", "build-without-lan-plane"}});
    const std::string cause(*refused);
    auto releasing = release_within_stop(context, services, cause, Reason::PolicyPreempted);
    co_return co_await std::move(releasing);
  }
  if (grant.runner_digest == runner::llm_engine_generate_runner_digest()) {
    co_return EngineGrant{grant};
  }

  // Downloads and their checks; any failure keeps the offer for a later attempt.
  PreparedRun run{.grant = grant, .input = {}, .module = {}, .native_spec = {}, .tool_path = {}};
  {
    const auto bearer = context.credential();
    auto input = co_await context.hub->download_assigned_artifact(bearer, grant);
    if (!input) co_return std::unexpected(failure(WorkError::Hub, input.error().message()));
    if (auto verified = kelvo_agent_core::sha256_manifest_runner::verify_input_artifact(
            *input, grant.input_digest, grant.input_size_bytes);
        !verified) {
      co_return std::unexpected(
          failure(WorkError::Verification, std::string(runner::message(verified.error()))));
    }
    run.input = std::move(*input);
  }
  if (grant.runner_digest == runner::wasm_batch_runner_digest()) {
    auto module = co_await download_module(context, grant);
    if (!module) co_return std::unexpected(std::move(module.error()));
    if (auto verified = journal::verify_wasm_module(*module, grant); !verified) {
      co_return std::unexpected(
          failure(WorkError::Verification, std::string(journal::message(verified.error()))));
    }
    run.module = std::move(*module);
  } else if (grant.runner_digest == runner::native_batch_runner_digest()) {
    auto job = co_await prepare_native(context, grant);
    if (!job) co_return std::unexpected(std::move(job.error()));
    if (!job->tool_path) {
      services.event("native-tool-unavailable",
                     {{"assignmentId", assignment}, {"tool", job->tool}});
      // A stop first leaves the offer to the drain, which hands it back within its budget.
      if (!co_await services.until_stopped(tell_release(context, grant))) co_return Result{};
      co_return co_await drop(context);
    }
    run.native_spec = std::move(job->spec);
    run.tool_path = std::move(job->tool_path);
  }

  if (auto held = hold_journalled_grant(machine, grant); !held) co_return held;
  {
    const auto bearer = context.credential();
    auto acknowledged = co_await context.hub->acknowledge(bearer, grant);
    if (!acknowledged) {
      if (!is_superseded(acknowledged.error())) {
        co_return std::unexpected(failure(WorkError::Hub, acknowledged.error().message()));
      }
      services.event("acknowledgement-superseded", {{"assignmentId", assignment}});
      co_return co_await drop(context);
    }
  }
  if (auto applied = apply(machine, state::event::Acknowledged{}); !applied) co_return applied;
  co_return run;
}

// An engine grant is answered by the owner's local engine; a failed run is handed back.
Task<Result> run_engine_grant(WorkContext& context, DaemonServices& services,
                              const protocol::AssignmentGrant& grant) {
  auto ran = co_await execute_engine_assignment(context, services, grant);
  if (ran) co_return ran;
  services.event("engine-run-failed", {{"assignmentId", grant.assignment_id.to_string()},
                                       {"error", ran.error().message()}});
  // A result already journalled stays for the submission step; only an offer is handed back.
  auto now_held = co_await load_journal(context);
  if (!now_held) co_return std::unexpected(std::move(now_held.error()));
  if (*now_held && !std::holds_alternative<journal::OfferedPhase>((*now_held)->phase)) {
    co_return Result{};
  }
  // Once the stop has come, the drain hands the offer back instead.
  if (!co_await services.until_stopped(tell_release(context, grant))) co_return Result{};
  if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
  auto& machine = *context.machine;
  const auto& now_state = machine.state();
  if (!std::holds_alternative<state::Ready>(now_state) &&
      !std::holds_alternative<state::InSession>(now_state)) {
    co_return apply(machine, state::event::AssignmentReleased{});
  }
  co_return Result{};
}

}  // namespace

Task<Result> accept_grant(WorkContext& context, DaemonServices& services,
                          protocol::AssignmentGrant grant) {
  if (context.capabilities == nullptr || !context.capabilities->has_value()) {
    co_return std::unexpected(failure(WorkError::CapabilitiesNotSensed));
  }
  if (auto valid = runner::validate_grant(grant, context.node_id, **context.capabilities); !valid) {
    services.event("grant-incompatible",
                   {{"assignmentId", grant.assignment_id.to_string()},
                    {"error", std::string(runner::debug_name(valid.error()))}});
    co_return Result{};
  }
  const auto assignment = grant.assignment_id.to_string();
  const auto job = grant.job_id.to_string();
  const state::event::GrantAccepted accepted{grant.assignment_id, grant.fence_token,
                                             grant.fence_epoch};
  const auto offered = journal::WorkJournal::offered(context.node_id, std::move(grant));
  if (auto stored = co_await store_journal(context, offered, services); !stored) co_return stored;
  if (auto applied = apply(*context.machine, accepted); !applied) co_return applied;
  services.event("claimed", {{"assignmentId", assignment}, {"jobId", job}});
  co_return Result{};
}

Task<Result> execute_offered_journal(WorkContext& context, DaemonServices& services) {
  // However the assignment ends, it no longer holds the machine's resources nor shows as running.
  const struct EndOfExecution {
    WorkContext& context;
    ~EndOfExecution() {
      context.execution.reset();
      set_executing(context, std::nullopt);
    }
  } end_of_execution{context};
  // A stop before the run leaves the offer to the drain, which hands it back.
  Prepared prepared = Result{};
  if (!co_await services.until_stopped(keep_result(prepare_offered(context, services), prepared))) {
    co_return Result{};
  }
  if (const auto* settled = std::get_if<Result>(&prepared)) co_return *settled;
  if (const auto* engine = std::get_if<EngineGrant>(&prepared)) {
    co_return co_await run_engine_grant(context, services, engine->grant);
  }
  auto& run = std::get<PreparedRun>(prepared);
  const auto& grant = run.grant;
  set_executing(context, grant.assignment_id);
  const auto& resources = grant.policy.resources;
  context.execution =
      ExecutionRecord{.kind_label = std::string(kind_label(grant)),
                      .assignment_id = grant.assignment_id,
                      .memory_bytes = resources.memory_bytes,
                      .storage_bytes = resources.storage_bytes,
                      .accelerator_memory_bytes = resources.accelerator_memory_bytes.value_or(0),
                      .cpu_logical_cores = resources.cpu_logical_cores,
                      .accelerator_count = resources.accelerator_vendor ? 1U : 0U};
  co_return co_await supervise_run(context, services, std::move(run));
}

}  // namespace kelvo_agent::work
