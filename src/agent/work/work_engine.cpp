// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "agent/base/background.hpp"
#include "agent/control/control.hpp"
#include "agent/work/work.hpp"
#include "agent/work/work_internal.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/results.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/runner_error.hpp"
#include "agent_core/runners/sha256_manifest_runner.hpp"

namespace kelvo_agent::work {
namespace {

namespace asio = boost::asio;
namespace state = kelvo_agent_core::state;
namespace llm_engine_runner = kelvo_agent_core::llm_engine_runner;
using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kEngineTick = std::chrono::seconds(2);

std::optional<std::uint16_t> engine_port_for(std::string_view engine,
                                             const std::vector<EnginePort>& ports) {
  for (const auto& entry : ports) {
    if (entry.engine == engine) return entry.port;
  }
  return std::nullopt;
}

Task<Result> refuse_engine_run(WorkContext& context, DaemonServices& services,
                               const protocol::AssignmentGrant& grant, const std::string& code,
                               const boost::json::object& detail) {
  services.event(
      "engine-run-refused",
      {{"assignmentId", grant.assignment_id.to_string()}, {"reason", code}, {"detail", detail}});
  auto releasing = release_within_stop(context, services, code,
                                       protocol::AssignmentReleaseReason::PolicyPreempted);
  co_return co_await std::move(releasing);
}

Task<Result> abandon_offered_run(WorkContext& context, DaemonServices& services,
                                 const protocol::AssignmentGrant& grant, const std::string& cause) {
  services.event("engine-run-abandoned",
                 {{"assignmentId", grant.assignment_id.to_string()}, {"cause", cause}});
  if (cause == "shutdown" || cause == "update-restart") {
    co_return co_await release_abandoned_run(context, services, cause);
  }
  if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
  if (holds_assignment(*context.machine)) {
    co_return apply(*context.machine, state::event::AssignmentReleased{});
  }
  co_return Result{};
}

Task<Result> journal_engine_answer(WorkContext& context, DaemonServices& services,
                                   const protocol::AssignmentGrant& grant,
                                   const EngineAnswer& answer, std::uint64_t runtime_ms,
                                   std::uint64_t downloaded) {
  auto& machine = *context.machine;
  if (auto applied = apply(machine, state::event::ExecutionStarted{}); !applied) co_return applied;
  journal::WorkJournal ready = journal::WorkJournal::offered(context.node_id, grant);
  ready.phase = journal::EngineReadyPhase{
      .grant = grant,
      .completion_idempotency_key = protocol::completion_idempotency_key(grant),
      .result = {.schema_version = "kelvo.llm-engine-result/1",
                 .text = answer.text,
                 .tokens_generated = answer.tokens_generated,
                 .truncated = answer.truncated,
                 .engine_model = *grant.llm_engine_model},
      .metering = {.runtime_milliseconds = runtime_ms,
                   .bytes_downloaded = downloaded,
                   .bytes_uploaded = answer.text.size()}};
  if (auto stored = co_await store_journal(context, ready, services); !stored) co_return stored;
  if (auto applied = apply(machine, state::event::ResultReady{}); !applied) co_return applied;
  co_return co_await submit_journalled_run(context, services, ready);
}

// What the engine is asked, once the grant has been checked, its prompt verified and the
// assignment acknowledged.
struct EnginePrompt {
  llm_engine_runner::EnginePromptRequest request;
  std::uint16_t port = 0;
  std::uint64_t downloaded = 0;
};
// The prompt, or how the assignment was settled without asking the engine.
using EnginePrepared = std::variant<EnginePrompt, Result>;

Task<EnginePrepared> prepare_engine_run(WorkContext& context, DaemonServices& services,
                                        const protocol::AssignmentGrant& grant) {
  const auto& reference = *grant.llm_engine_model;
  const auto* policy = context.policy ? &context.policy->state().policy : nullptr;
  if (policy == nullptr || !*policy || !(*policy)->engine_models.value_or(false) ||
      !(*policy)->engine_serve.value_or(false)) {
    const std::string code = "engine_serve_consent_off";
    const boost::json::object detail;
    co_return co_await refuse_engine_run(context, services, grant, code, detail);
  }
  const auto port = engine_port_for(reference.engine, context.engine_ports);
  if (!port || !context.ask_engine) {
    const std::string code = "engine_not_discovered";
    const boost::json::object detail{{"engine", reference.engine}};
    co_return co_await refuse_engine_run(context, services, grant, code, detail);
  }

  std::vector<std::uint8_t> prompt_bytes;
  {
    const auto bearer = context.credential();
    auto downloaded = co_await context.hub->download_assigned_artifact(bearer, grant);
    if (!downloaded) {
      co_return std::unexpected(failure(WorkError::Hub, downloaded.error().message()));
    }
    prompt_bytes = std::move(*downloaded);
  }
  if (auto verified = kelvo_agent_core::sha256_manifest_runner::verify_input_artifact(
          prompt_bytes, grant.input_digest, grant.input_size_bytes);
      !verified) {
    co_return std::unexpected(failure(
        WorkError::Verification, std::string(kelvo_agent_core::runner::message(verified.error()))));
  }
  auto request = llm_engine_runner::parse_engine_prompt_request(
      std::string_view(reinterpret_cast<const char*>(prompt_bytes.data()), prompt_bytes.size()));
  if (!request) {
    const std::string code = "engine_prompt_invalid";
    const boost::json::object detail{{"error", kelvo_agent_core::runner::message(request.error())}};
    co_return co_await refuse_engine_run(context, services, grant, code, detail);
  }

  if (auto held = hold_journalled_grant(*context.machine, grant); !held) co_return held;
  {
    const auto bearer = context.credential();
    auto acknowledged = co_await context.hub->acknowledge(bearer, grant);
    if (!acknowledged) {
      if (!is_superseded(acknowledged.error())) {
        co_return std::unexpected(failure(WorkError::Hub, acknowledged.error().message()));
      }
      services.event("acknowledgement-superseded",
                     {{"assignmentId", grant.assignment_id.to_string()}});
      if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
      co_return release_if_granted(*context.machine);
    }
  }
  if (auto applied = apply(*context.machine, state::event::Acknowledged{}); !applied) {
    co_return applied;
  }
  co_return EnginePrompt{
      .request = std::move(*request), .port = *port, .downloaded = prompt_bytes.size()};
}

}  // namespace

Task<Result> execute_engine_assignment(WorkContext& context, DaemonServices& services,
                                       const protocol::AssignmentGrant& grant) {
  if (!grant.llm_engine_model) {
    co_return std::unexpected(failure(WorkError::EngineGrantWithoutReference));
  }
  const auto& reference = *grant.llm_engine_model;
  const auto assignment = grant.assignment_id.to_string();
  // A stop before the engine is asked leaves the offer to the drain, which hands it back.
  EnginePrepared prepared = Result{};
  if (!co_await services.until_stopped(
          keep_result(prepare_engine_run(context, services, grant), prepared))) {
    co_return Result{};
  }
  if (const auto* settled = std::get_if<Result>(&prepared)) co_return *settled;
  const auto& [request, port, downloaded] = std::get<EnginePrompt>(prepared);

  if (context.control) {
    context.control->update([&](control::ControlSnapshot& snapshot) {
      snapshot.executing_assignment_id = grant.assignment_id;
    });
  }
  const auto& resources = grant.policy.resources;
  context.execution = ExecutionRecord{.kind_label = "serving",
                                      .assignment_id = grant.assignment_id,
                                      .memory_bytes = resources.memory_bytes,
                                      .storage_bytes = resources.storage_bytes,
                                      .accelerator_memory_bytes = 0,
                                      .cpu_logical_cores = resources.cpu_logical_cores,
                                      .accelerator_count = 0};
  services.event("engine-run-started", {{"assignmentId", assignment},
                                        {"engine", reference.engine},
                                        {"key", reference.key},
                                        {"port", port},
                                        {"turns", request.turns().size()}});

  const auto started = SteadyClock::now();
  auto lease_expiry = grant.lease_expires_at;
  auto renew_at = renewal_deadline(context.now(), lease_expiry);
  // The engine's request, spawned once and looked at across the ticks; its end cuts the tick's
  // wait short. Leaving the run in any way drops the request.
  auto run = Spawned<EngineOutcome>::start(
      co_await asio::this_coro::executor,
      context.ask_engine(context.policy_path, reference, request, port));
  struct CancelOnExit {
    Spawned<EngineOutcome>& run;
    ~CancelOnExit() { run.cancel(); }
  } cancel_on_exit{run};

  std::optional<std::string> abandon;
  while (run.running() && !abandon) {
    auto tick = run.ended() || sleep_for(kEngineTick);
    co_await std::move(tick);
    if (!run.running()) break;
    const auto now = context.now();
    const bool stopping = context.stop && context.stop->stopping.load();
    const bool restart = context.control && context.control->restart_requested();
    if (stopping || restart) {
      services.note_drain(!stopping);
      abandon = stopping ? "shutdown" : "update-restart";
    } else if (now >= lease_expiry) {
      abandon = "lease_expired";
    } else if (now >= renew_at) {
      // A stop during the renewal drops it; the next tick sees the stop.
      const auto verdict = co_await renew_unless_stopped(context, services, grant);
      if (const auto* renewed = verdict ? std::get_if<Renewed>(&*verdict) : nullptr) {
        lease_expiry = renewed->lease_expires_at;
        renew_at = renewal_deadline(now, lease_expiry);
      } else if (const auto* denied = verdict ? std::get_if<Denied>(&*verdict) : nullptr) {
        abandon = std::string(denied->reason);
      }
    }
  }
  if (abandon) {
    const std::string cause = *abandon;
    co_return co_await abandon_offered_run(context, services, grant, cause);
  }

  auto ended = run.take();
  // An ask that threw neither answered nor refused: the run fails with its text, and the offer
  // stays journalled as after a refusal.
  if (!*ended) {
    co_return std::unexpected(
        failure(WorkError::Engine, "the engine request failed: " + ended->error().text));
  }
  if (const auto* refusal = std::get_if<EngineRefusal>(&**ended)) {
    services.event(
        "engine-run-refused",
        {{"assignmentId", assignment}, {"reason", refusal->code}, {"detail", refusal->detail}});
    co_return std::unexpected(failure(WorkError::Engine, "engine run refused: " + refusal->code));
  }
  const auto answer = std::get<EngineAnswer>(**ended);
  const auto runtime_ms = whole_milliseconds(SteadyClock::now() - started);
  services.event("engine-run-answered", {{"assignmentId", assignment},
                                         {"engine", reference.engine},
                                         {"key", reference.key},
                                         {"port", port},
                                         {"tokensGenerated", answer.tokens_generated},
                                         {"truncated", answer.truncated},
                                         {"runtimeMilliseconds", runtime_ms}});
  co_return co_await journal_engine_answer(context, services, grant, answer, runtime_ms,
                                           downloaded);
}

}  // namespace kelvo_agent::work
