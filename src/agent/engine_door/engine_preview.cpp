// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json/array.hpp>

#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/doors/doors.hpp"
#include "agent/engine_door/engine_door.hpp"
#include "agent/host/contribution.hpp"
#include "agent/host/shared_policy.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::engine_door {

Task<boost::json::object> engine_models_preview(
    std::shared_ptr<const contribution::PolicyReading> policy,
    boost::asio::any_io_executor blocking) {
  if (!*policy) co_return control::error_response("policy_unreadable");
  const auto context =
      DiscoveryContext::standard(daemon::engine_door_wanted_ports(&**policy), std::move(blocking));
  const auto outcome = co_await discover(context);
  boost::json::array models;
  for (const auto& engine : outcome.engines) {
    for (const auto& model : engine.models) models.push_back(kelvo_support::json::to_value(model));
  }
  co_return control::ok_response(boost::json::object{{"engines", engines_json(outcome)},
                                                     {"models", std::move(models)},
                                                     {"refused", refusals_json(outcome, false)}});
}

// The policy comes from the daemon's copy; the port-owner lookups are sensing work, on its pool.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "engine-models-preview",
           .match = control::VerbMatch::Exact,
           .pool = control::VerbFamily::Sensing,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return control::AwaitedAnswer{
                 .run = [state = call.state.shared_from_this(), policy_path = call.policy_path](
                            boost::asio::any_io_executor sensing) -> Task<boost::json::object> {
                   auto reading = contribution::fresh_reading(state->shared_policy(), policy_path);
                   auto policy = co_await std::move(reading);
                   auto previewing = engine_models_preview(std::move(policy), std::move(sensing));
                   co_return co_await std::move(previewing);
                 },
                 .family = std::nullopt};
           }}};
}

}  // namespace kelvo_agent::engine_door
