#include <boost/json/array.hpp>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/tools/tools.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::tools {

boost::json::object respond(std::string_view verb, const control::ControlState& state) {
  if (verb != "tools-status") {
    return control::error_response_with_cause(
        "control_verb_unavailable",
        std::string("this daemon does not serve \"") + std::string(verb) + "\" yet");
  }
  boost::json::array directory;
  for (const auto& entry : state.tool_directory()) {
    auto shown = kelvo_support::json::to_value(entry);
    // The hub's callers list is carried for the hub alone and shown to nobody.
    if (auto* tool = shown.as_object()["tool"].if_object()) tool->erase("callers");
    directory.push_back(std::move(shown));
  }
  return control::ok_response(boost::json::object{{"nodeId", state.node_id().to_string()},
                                                  {"toolDirectory", std::move(directory)}});
}

}  // namespace kelvo_agent::tools
