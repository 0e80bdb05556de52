// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_journal.hpp"

#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace protocol = kelvo_agent_core::protocol;

Outcome outcome_of(const work::Result& done) {
  if (done) return Outcome{};
  auto error = CommandError::message(done.error().message());
  if (done.error().passing) return std::unexpected(std::move(error).passing());
  return std::unexpected(std::move(error));
}

Task<work::EngineOutcome> ask_local_engine(
    std::filesystem::path policy_path, protocol::EngineModelReference reference,
    kelvo_agent_core::llm_engine_runner::EnginePromptRequest request, std::uint16_t port,
    engine_serve::AskSettings settings) {
  const engine_door::OwnerLookup system = [](std::uint16_t p) {
    return listening_owner::listening_owner(p);
  };
  auto asking = engine_serve::ask_engine(std::move(policy_path), std::move(reference),
                                         std::move(request), system, port, std::move(settings));
  auto outcome = co_await std::move(asking);
  if (!outcome) {
    co_return work::EngineRefusal{std::move(outcome.error().code),
                                  boost::json::value(std::move(outcome.error().detail))};
  }
  co_return work::EngineAnswer{std::move(outcome->text), outcome->completion_tokens,
                               outcome->truncated};
}

// The ask copies what it is given, so nothing of the caller's needs to outlive it.
work::AskEngine engine_asker(std::shared_ptr<engine_serve::EngineResidency> residency,
                             boost::asio::thread_pool* blocking) {
  return
      [residency = std::move(residency), blocking](
          const std::filesystem::path& policy_path, const protocol::EngineModelReference& reference,
          const kelvo_agent_core::llm_engine_runner::EnginePromptRequest& request,
          std::uint16_t port) {
        return ask_local_engine(
            policy_path, reference, request, port,
            engine_serve::AskSettings{.residency = residency, .blocking = blocking});
      };
}

}  // namespace

RuntimeWorkServices::RuntimeWorkServices(DaemonRuntime& runtime) : runtime_(runtime) {}

void RuntimeWorkServices::event(std::string_view name, const boost::json::object& fields) {
  runtime_.emit(name, fields);
}

void RuntimeWorkServices::outcome_lines(std::string_view text) { runtime_.events.write_raw(text); }

Task<bool> RuntimeWorkServices::heartbeat_during_execution(const kelvo_support::Timestamp& now) {
  // A beat the stop cuts short leaves the session to the run's next tick, which sees the stop.
  bool alive = true;
  (void)co_await kelvo_agent::until_stopped(
      keep_result(daemon::heartbeat_during_execution(runtime_, now), alive), *runtime_.stop.stop);
  co_return alive;
}

void RuntimeWorkServices::note_drain(bool restarting) {
  runtime_.note_drain(restarting ? DrainCause::Restarting : DrainCause::Stopping);
}

Task<bool> RuntimeWorkServices::drain_bounded(std::string_view step_name, Task<void> step) {
  const DrainCause cause =
      runtime_.drain_started ? runtime_.drain_started->second : DrainCause::Stopping;
  // The work path's bounded steps each wait on the hub.
  co_return co_await daemon::drain_bounded(runtime_, step_name, runtime_.hub_budget(), cause,
                                           std::move(step));
}

Task<bool> RuntimeWorkServices::until_stopped(Task<void> step) {
  co_return co_await kelvo_agent::until_stopped(std::move(step), *runtime_.stop.stop);
}

work::WorkContext& work_context(DaemonRuntime& runtime) {
  if (runtime.work) return *runtime.work;
  auto& context = runtime.work.emplace();
  context.node_id = runtime.node_id;
  context.journal_path = runtime.journal_path;
  context.policy_path = runtime.policy_path;
  context.hub = runtime.hub.get();
  context.credential = [cell = runtime.credential] { return cell->get(); };
  context.machine = &runtime.machine;
  context.membership = &runtime.membership;
  context.policy = &runtime.policy;
  context.control = runtime.control;
  context.stop = runtime.stop.stop;
  context.cycle_seconds = runtime.cycle_seconds;
  context.blocking = runtime.blocking.get();
  context.environment = runtime.environment;
  context.capabilities = &runtime.capabilities;
  context.engine_ports = runtime.engine_ports;
  context.ask_engine = engine_asker(runtime.engine_residency, runtime.blocking.get());
  return context;
}

Task<Outcome> DaemonRuntime::submit_ready_journal() {
  auto& context = work_context(*this);
  RuntimeWorkServices services(*this);
  const auto done = co_await work::submit_ready_journal(context, services);
  co_return outcome_of(done);
}

Task<Outcome> DaemonRuntime::release_offered_journal(std::string cause,
                                                     protocol::AssignmentReleaseReason reason) {
  auto& context = work_context(*this);
  RuntimeWorkServices services(*this);
  const auto done = co_await work::release_offered_journal(context, services, cause, reason);
  co_return outcome_of(done);
}

Task<Outcome> DaemonRuntime::accept_grant(const protocol::AssignmentGrant& grant) {
  auto& context = work_context(*this);
  RuntimeWorkServices services(*this);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto accepting = work::accept_grant(context, services, grant);
  const auto done = co_await std::move(accepting);
  co_return outcome_of(done);
}

Task<Outcome> DaemonRuntime::execute_offered_journal() {
  auto& context = work_context(*this);
  RuntimeWorkServices services(*this);
  const auto done = co_await work::execute_offered_journal(context, services);
  co_return outcome_of(done);
}

}  // namespace kelvo_agent::daemon
