// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/work/work.hpp"
#include "agent/work/work_internal.hpp"

namespace kelvo_agent::work {
namespace {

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
  services.event("engine-run-refused", {{"assignmentId", grant.assignment_id.to_string()},
                                        {"reason", code},
                                        {"detail", detail}});
  co_return co_await release_offered_journal(context, services, code,
                                             protocol::AssignmentReleaseReason::PolicyPreempted);
}

}  // namespace

Task<Result> execute_engine_assignment(WorkContext& context, DaemonServices& services,
                                       const protocol::AssignmentGrant& grant) {
  if (!grant.llm_engine_model) {
    co_return std::unexpected(failure(WorkError::EngineGrantWithoutReference));
  }
  const auto& reference = *grant.llm_engine_model;
  const auto& policy = context.policy->state().policy;
  if (!policy || !policy->engine_models.value_or(false) || !policy->engine_serve.value_or(false)) {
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
  // Local engines are not discovered by this build, so no grant gets past the lookup above.
  co_return std::unexpected(failure(WorkError::Engine, "engine run refused: engine_unreachable"));
}

}  // namespace kelvo_agent::work
