#include <boost/json/array.hpp>
#include <cerrno>
#include <map>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/host/contribution.hpp"
#include "agent/tools/tools.hpp"
#include "agent/tools/tools_offers.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::tools {
namespace {

namespace bj = boost::json;

bj::object script_tool_json(const ScriptTool& tool) {
  return bj::object{{"name", tool.name},
                    {"description", tool.description},
                    {"inputSchema", input_schema_json(tool.input_schema)},
                    {"destructive", tool.destructive},
                    {"preview", tool.preview.has_value()},
                    {"timeoutSeconds", tool.timeout_seconds}};
}

using NativeTools =
    std::expected<std::map<std::string, std::string>, contribution::NativeToolsError>;

// A native tools file that is there but cannot be taken is told like any other tools file; none
// at all is no fault.
void add_native_tools_error(const NativeTools& native, bj::array& errors) {
  if (native) return;
  const auto& error = native.error();
  if (error.fault == contribution::NativeToolsFault::Unreadable && error.os_error == ENOENT) return;
  errors.emplace_back(error.message());
}

// The owner's script tools that the door would offer; a name the native tier declares is the
// native tier's, never the door's.
void add_script_tools(const std::filesystem::path& policy_path, const NativeTools& native,
                      bj::object& view, bj::array& errors) {
  auto file = load_tools_file(policy_path);
  if (!file) {
    errors.emplace_back(file.error());
    return;
  }
  if (!*file) return;
  if ((*file)->device_label) view["deviceLabel"] = *(*file)->device_label;
  auto& tools = view["scriptTools"].as_array();
  for (const auto& tool : (*file)->tools) {
    if (native && native->contains(tool.name)) {
      errors.emplace_back("tool " + tool.name +
                          " is also declared in native-tools.json (tool_name_shadowed): a tool "
                          "door is never the native tier's door");
      continue;
    }
    tools.push_back(script_tool_json(tool));
  }
}

}  // namespace

bj::object status_view(const control::ControlState& state,
                       const std::filesystem::path& policy_path) {
  bj::object view{{"deviceLabel", nullptr},
                  {"scriptTools", bj::array{}},
                  {"appTools", bj::array{}},
                  {"grants", bj::array{}}};
  bj::array errors;
  const auto native = contribution::load_native_tools(policy_path);
  add_native_tools_error(native, errors);
  add_script_tools(policy_path, native, view, errors);
  if (auto offers = read_app_offers(state)) {
    auto& apps = view["appTools"].as_array();
    for (const auto& offer : offers->apps) {
      bj::array tools;
      for (const auto& tool : offer.tools) tools.push_back(app_tool_json(tool));
      apps.push_back(bj::object{{"tokenId", offer.token_id.to_string()},
                                {"appName", offer.app_name},
                                {"offeredAt", offer.offered_at},
                                {"tools", std::move(tools)}});
    }
  } else {
    errors.emplace_back(offers.error());
  }
  if (auto grants = read_grants(state)) {
    auto& shown = view["grants"].as_array();
    for (const auto& grant : grants->grants) shown.push_back(grant_json(grant));
  } else {
    errors.emplace_back(grants.error());
  }
  view["errors"] = std::move(errors);
  return view;
}

bj::object respond(std::string_view verb, const control::ControlState& state,
                   const std::filesystem::path& policy_path) {
  if (verb != "tools-status") return control::error_response("unknown_control_verb");
  bj::array directory;
  for (const auto& entry : state.tool_directory()) {
    auto shown = kelvo_support::json::to_value(entry);
    // The hub's callers list is carried for the hub alone and shown to nobody.
    if (auto* tool = shown.as_object()["tool"].if_object()) tool->erase("callers");
    directory.push_back(std::move(shown));
  }
  auto answer = status_view(state, policy_path);
  answer["nodeId"] = state.node_id().to_string();
  answer["toolDirectory"] = std::move(directory);
  return control::ok_response(std::move(answer));
}

// The tool door's state lives in files of the state directory and the policy.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "tools-",
           .match = control::VerbMatch::Prefix,
           .pool = control::VerbFamily::Files,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return control::pooled_work(
                 [shared = call.state.shared_from_this(), verb = std::string(call.verb),
                  policy_path = call.policy_path] { return respond(verb, *shared, policy_path); });
           }}};
}

}  // namespace kelvo_agent::tools
