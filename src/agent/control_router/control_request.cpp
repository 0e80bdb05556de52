#include "agent/control/control_request.hpp"

#include "agent/agents/agents.hpp"
#include "agent/agents/messages.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "agent/bots/bots.hpp"
#include "agent/crews/crews_control.hpp"

#include <array>
#include <set>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/control/control_answers.hpp"
#include "agent/tools/tools.hpp"
#include "support/text.hpp"

namespace kelvo_agent::control {
namespace {

struct LiveKeys {
  std::string_view verb;
  std::vector<std::string_view> keys;
};

const std::vector<LiveKeys>& theater_live_key_sets() {
  static const std::vector<LiveKeys> sets = {
      {"theater-live-status", {}},
      {"theater-live-approval-request", {"sessionId", "cardJson", "cardSha256"}},
      {"theater-live-approval-poll", {"sessionId", "approvalId", "pollCapability"}},
      {"theater-live-approval-cancel", {"sessionId", "approvalId", "pollCapability"}},
      {"theater-live-redeem", {"sessionId", "cardSha256", "permit", "ttlMs"}},
      {"theater-live-renew", {"sessionId", "epoch", "generation", "occupancyId", "ttlMs"}},
      {"theater-live-release",
       {"sessionId", "epoch", "generation", "occupancyId", "teardownConfirmed"}},
      {"theater-live-reconcile", {"sessionId", "occupancyId", "operatorAcknowledgement"}},
  };
  return sets;
}

bool keys_exactly(const boost::json::object& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool theater_live_rule_holds(std::string_view verb, const boost::json::object& request) {
  for (const auto& set : theater_live_key_sets()) {
    if (set.verb != verb) continue;
    if (set.keys.empty()) return keys_exactly(request, {"schemaVersion", "verb"});
    if (!keys_exactly(request, {"schemaVersion", "verb", "theaterLive"})) return false;
    const auto* body = request.at("theaterLive").if_object();
    if (body == nullptr || body->size() != set.keys.size()) return false;
    for (auto key : set.keys) {
      const auto* value = body->if_contains(key);
      if (value == nullptr || value->is_null()) return false;
    }
    return true;
  }
  return !request.contains("theaterLive");
}

bool door_and_identity_rule_holds(std::string_view verb, const boost::json::object& request) {
  if (request.contains("door") && verb != "policy-disable-door") return false;
  if (request.contains("expectedIdentity")) return verb == "disk-benchmark";
  if (verb == "policy-disable-door")
    return keys_exactly(request, {"schemaVersion", "verb", "door"});
  return true;
}

// The bodies of families this build does not read field by field are still records: anything
// but an object, or an object with a key twice, refuses the request like any malformed body.
bool kept_body_is_record(const std::optional<RawJson>& body) {
  if (!body) return true;
  const auto document = kelvo_support::json::Document::parse(body->compact);
  if (!document || document->root().kind() != kelvo_support::json::Kind::Object) return false;
  std::set<std::string_view> keys;
  for (const auto member : document->root().members()) {
    if (!keys.insert(member.key).second) return false;
  }
  return true;
}

bool kept_bodies_are_records(const ControlRequest& request) {
  for (const auto* body : {&request.messages, &request.agents, &request.bots,
                           &request.crews, &request.bridge, &request.tools}) {
    if (!kept_body_is_record(*body)) return false;
  }
  return true;
}

// The agents, messages and bridge bodies are closed records of their own families.
bool family_bodies_are_closed(const ControlRequest& request) {
  std::optional<agents::AgentsBody> agents_body;
  std::optional<messages::MessagesBody> messages_body;
  std::optional<telegram_bridge::BridgeBody> bridge_body;
  std::optional<crews_control::CrewsBody> crews_body;
  std::optional<bots::BotsBody> bots_body;
  return agents::read_body(request.agents, agents_body) &&
         messages::read_body(request.messages, messages_body) &&
         telegram_bridge::read_body(request.bridge, bridge_body) &&
         crews_control::read_body(request.crews, crews_body) &&
         bots::read_body(request.bots, bots_body);
}

}  // namespace

std::variant<ControlRequest, boost::json::object> parse_control_request(std::string_view line) {
  constexpr std::string_view kNotClosed = "request_not_a_closed_control_record";
  const auto trimmed = kelvo_support::text::trim(line);
  auto parsed = json::read<ControlRequest>(trimmed);
  if (!parsed || !kept_bodies_are_records(*parsed)) return error_response(kNotClosed);
  if (!family_bodies_are_closed(*parsed)) return error_response(kNotClosed);
  if (parsed->tools && !tools::read_tools_body(parsed->tools->compact)) {
    return error_response(kNotClosed);
  }
  if (parsed->schema_version != kControlSchema)
    return error_response("unsupported_control_version");
  boost::system::error_code error;
  const auto generic = boost::json::parse(trimmed, error);
  if (error || !generic.is_object()) return error_response(kNotClosed);
  const auto& request = generic.get_object();
  if (!theater_live_rule_holds(parsed->verb, request)) {
    return error_response("theater_live_invalid_request");
  }
  if (!door_and_identity_rule_holds(parsed->verb, request)) return error_response(kNotClosed);
  return std::move(*parsed);
}

}  // namespace kelvo_agent::control
