// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>

#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/doors/doors.hpp"
#include "agent/engine_door/engine_door.hpp"
#include "agent/host/contribution.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::engine_door {

Task<boost::json::object> engine_models_preview(std::filesystem::path policy_path) {
  const auto policy = contribution::load_current_policy(policy_path);
  if (!policy) co_return control::error_response("policy_unreadable");
  // Destroyed after discovery has returned, by which time no licence task is left to use it.
  boost::asio::thread_pool blocking(1);
  const auto context =
      DiscoveryContext::standard(daemon::engine_door_wanted_ports(&*policy), &blocking);
  const auto outcome = co_await discover(context);
  boost::json::array models;
  for (const auto& engine : outcome.engines) {
    for (const auto& model : engine.models) models.push_back(kelvo_support::json::to_value(model));
  }
  co_return control::ok_response(boost::json::object{{"engines", engines_json(outcome)},
                                                     {"models", std::move(models)},
                                                     {"refused", refusals_json(outcome, false)}});
}

// Discovery awaits its own pool, so the verb itself stays on the io thread.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "engine-models-preview",
           .match = control::VerbMatch::Exact,
           .pool = std::nullopt,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return control::AwaitedAnswer(
                 [policy_path = call.policy_path] { return engine_models_preview(policy_path); });
           }}};
}

}  // namespace kelvo_agent::engine_door
