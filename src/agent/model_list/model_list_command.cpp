#include <boost/json/object.hpp>

#include "agent/base/cli_environment.hpp"
#include "agent/model_list/model_list.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::model_list {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordSchema = "kelvo.model-list-hand-over/1";
constexpr std::string_view kStatePathVariable = "KELVO_AGENT_STATE_PATH";


lane_documents::CommandResult failed(std::string message) {
  return {.line = std::nullopt, .error = std::move(message)};
}

}  // namespace

lane_documents::CommandResult command(const std::vector<std::string>& arguments,
                                      const lane_documents::LaneSources& sources) {
  if (!arguments.empty()) return failed("usage: lumaveste-agent model-list");
  const auto state_text = required_environment(kStatePathVariable, sources.environment);
  if (!state_text) return failed(state_text.error().display());
  const fs::path state_dir = fs::path(*state_text).parent_path();
  if (state_dir.empty()) return failed("KELVO_AGENT_STATE_PATH names no directory");

  auto scratch = scratch_directory();
  if (!scratch) {
    return failed("the verb's scratch datastore could not be made: " + scratch.error());
  }
  const HandOverOutcome outcome = hand_over_from_lane(
      state_dir, *scratch, membership::lane_reader(sources), model_list_target(sources.environment));
  (void)kelvo_support::file_access::remove_tree(*scratch);

  boost::json::object record = outcome_facts(outcome);
  record["schemaVersion"] = kRecordSchema;
  lane_documents::CommandResult result{.line = kelvo_support::json::write_sorted(record),
                                       .error = std::nullopt};
  if (!outcome) {
    result.error = outcome.error().kind == HandOverErrorKind::NoHub
                       ? std::string("this machine hosts no hub")
                       : outcome.error().text;
  }
  return result;
}

}  // namespace kelvo_agent::model_list
