#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <iterator>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/control_socket_path.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/lanes/package_update.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::package_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: lumaveste-agent package-update [status|check|stage] | package-update lane-check "
    "[--stage]";
constexpr auto kAnswerLimit = std::chrono::seconds(30);
constexpr std::size_t kAnswerCap = 1'048'576;

}  // namespace

boost::json::object respond(std::string_view verb, control::ControlState& state) {
  std::size_t index = 0;
  if (verb == "package-update-check") {
    index = 0;
  } else if (verb == "package-update-stage") {
    index = 1;
  } else {
    return control::error_response("unknown_control_verb");
  }
  const boost::json::value view = state.snapshot().package_update;
  if (const auto* shown = view.if_object()) {
    const auto* supported = shown->if_contains("supported");
    if (supported != nullptr && supported->is_bool() && !supported->get_bool()) {
      const auto* reason = shown->if_contains("reason");
      const std::string cause = reason != nullptr && reason->is_string()
                                    ? std::string(reason->get_string())
                                    : std::string("this daemon updates no package");
      return control::error_response_with_cause("package_update_unsupported", cause);
    }
  }
  const bool newly = state.request_package_update(index);
  return boost::json::object{{"alreadyPending", !newly}, {"packageUpdate", view},
                             {"queued", true},           {"schemaVersion", "kelvo.agent-control/1"},
                             {"status", "ok"},           {"verb", verb}};
}

std::expected<fs::path, std::string> control_socket_path(
    const kelvo_support::environment::EnvLookup& environment) {
  return mcp::resolve_control_socket_path(environment);
}

std::expected<boost::json::value, std::string> socket_request(
    std::string_view verb, const kelvo_support::environment::EnvLookup& environment) {
  auto path = control_socket_path(environment);
  if (!path) return std::unexpected(path.error());
  return control_client::ask_daemon(*path, boost::json::object{{"verb", verb}}, kAnswerLimit,
                                    kAnswerCap);
}

lane_documents::CommandResult command(const std::vector<std::string>& arguments,
                                      const lane_documents::LaneSources& sources) {
  const std::string word = arguments.empty() ? "status" : arguments.front();
  const bool lane_words =
      word == "lane-check" &&
      (arguments.size() == 1 || (arguments.size() == 2 && arguments[1] == "--stage"));
  const bool daemon_words =
      arguments.size() <= 1 && (word == "status" || word == "check" || word == "stage");
  if (!lane_words && !daemon_words) return {std::nullopt, std::string(kUsage)};
  boost::json::value printed;
  if (lane_words) {
    auto record = lane_check(arguments.size() == 2, sources);
    if (!record) return {std::nullopt, std::move(record.error())};
    printed = std::move(*record);
  } else {
    const std::string verb = word == "status" ? "status" : "package-update-" + word;
    auto socket = control_socket_path(sources.environment);
    if (!socket) return {std::nullopt, std::move(socket.error())};
    auto answer = control_client::ask_daemon(*socket, boost::json::object{{"verb", verb}},
                                             kAnswerLimit, kAnswerCap);
    if (!answer) return {std::nullopt, std::move(answer.error())};
    if (word == "status") {
      // A null printed for a view the answer never held would read as "no package updates".
      if (auto lacking =
              control_client::lacking_record(*socket, "status", *answer, {"packageUpdate"})) {
        return {std::nullopt, std::move(*lacking)};
      }
      printed = boost::json::object{{"packageUpdate", answer->as_object().at("packageUpdate")},
                                    {"schemaVersion", "kelvo.package-update-cli/1"}};
    } else {
      printed = std::move(*answer);
    }
  }
  lane_documents::CommandResult result{kelvo_support::json::write_sorted(printed), std::nullopt};
  if (const auto* object = printed.if_object()) {
    const auto* status = object->if_contains("status");
    if (status != nullptr && status->is_string() && status->get_string() == "refused") {
      const auto* code = object->if_contains("code");
      result.error = code != nullptr && code->is_string() ? std::string(code->get_string())
                                                          : std::string("refused");
    }
  }
  return result;
}

std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "package-update-",
           .match = control::VerbMatch::Prefix,
           .pool = std::nullopt,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return respond(call.verb, call.state);
           }}};
}

}  // namespace kelvo_agent::package_update
