// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_journal.hpp"

#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace protocol = kelvo_agent_core::protocol;

Outcome outcome_of(const work::Result& done) {
  if (done) return Outcome{};
  return std::unexpected(CommandError::message(done.error().message()));
}

}  // namespace

RuntimeWorkServices::RuntimeWorkServices(DaemonRuntime& runtime) : runtime_(runtime) {}

void RuntimeWorkServices::event(std::string_view name, const boost::json::object& fields) {
  runtime_.emit(name, fields);
}

void RuntimeWorkServices::outcome_lines(std::string_view text) { runtime_.events.write_raw(text); }

Task<bool> RuntimeWorkServices::heartbeat_during_execution(const kelvo_support::Timestamp&) {
  // The hub session is a stand-in in this build: there is no beat to send and nothing is lost.
  co_return true;
}

void RuntimeWorkServices::note_drain(bool restarting) {
  runtime_.note_drain(restarting ? DrainCause::Restarting : DrainCause::Stopping);
}

Task<bool> RuntimeWorkServices::drain_bounded(std::string_view step_name, Task<void> step) {
  const DrainCause cause =
      runtime_.drain_started ? runtime_.drain_started->second : DrainCause::Stopping;
  co_return co_await daemon::drain_bounded(runtime_, step_name, runtime_.remaining_budget(), cause,
                                           std::move(step));
}

work::WorkContext work_context(DaemonRuntime& runtime) {
  work::WorkContext context;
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
  return context;
}

Task<Outcome> DaemonRuntime::submit_ready_journal() {
  auto context = work_context(*this);
  RuntimeWorkServices services(*this);
  const auto done = co_await work::submit_ready_journal(context, services);
  co_return outcome_of(done);
}

Task<Outcome> DaemonRuntime::release_offered_journal(std::string cause,
                                                     protocol::AssignmentReleaseReason reason) {
  auto context = work_context(*this);
  RuntimeWorkServices services(*this);
  const auto done = co_await work::release_offered_journal(context, services, cause, reason);
  co_return outcome_of(done);
}

}  // namespace kelvo_agent::daemon
