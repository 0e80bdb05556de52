#include "agent/agents/agents.hpp"

#include <algorithm>

#include "agent/agents/messages.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/host/contribution.hpp"

namespace kelvo_agent::agents {
namespace {

namespace bj = boost::json;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;
using kelvo_support::Uuid;

constexpr std::uint32_t kPairSendsPerMinute = 30;
constexpr std::size_t kLoopGuardRun = 50;
constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kMaxLimit = 500;
// No message plane seals or delivers what a send would queue, so a send stops before queuing.
constexpr std::string_view kNoMessagePlane =
    "this build has no message plane: the daemon's sealing pass is part of the LAN and mesh "
    "feature, and is unix-only";

bj::object register_door(const std::optional<AgentsBody>& body, control::ControlState& state) {
  if (!body) return error_response("agents_register_body_required");
  if (!body->handle) return error_response("agent_handle_required");
  const auto& handle = *body->handle;
  if (!kelvo_agent_core::message::message_handle_valid(handle)) {
    return error_response_with_cause(
        "agent_handle_invalid",
        "a handle is 1 through 64 characters of lowercase letters, digits, - and _");
  }
  if (handle == kBridgeHandle) {
    return error_response_with_cause("agent_handle_reserved",
                                     "this handle is the Telegram bridge's own door");
  }
  const auto door_kind = body->door_kind.value_or("socket");
  if (door_kind != "socket" && door_kind != "app") {
    return error_response_with_cause("agent_door_kind_unknown", "a door is socket or app");
  }
  const auto accepts_from = body->accepts_from.value_or(std::vector<std::string>{});
  if (!std::ranges::all_of(accepts_from, kelvo_agent_core::message::message_handle_valid)) {
    return error_response("agent_allow_from_invalid");
  }
  const bool accepts_messages = body->accepts_messages.value_or(false);
  bool full = false;
  auto written = update_registry(state.state_dir(), [&](AgentRegistry& registry) {
    std::erase_if(registry.doors, [&](const AgentDoor& door) { return door.handle == handle; });
    full = registry.doors.size() >= kMaxDoors;
    if (full) return false;
    registry.doors.push_back(
        AgentDoor{handle, door_kind, accepts_messages, accepts_from, messages::now_rfc3339()});
    return true;
  });
  if (full) {
    return error_response_with_cause("agent_doors_full",
                                     "this device already holds the most doors it will register");
  }
  if (!written) {
    const auto& failure = written.error();
    return error_response_with_cause(failure.busy         ? "agent_registry_busy"
                                     : failure.unreadable ? "agent_registry_unreadable"
                                                          : "agent_registry_unwritable",
                                     failure.text);
  }
  return ok_response(bj::object{{"address", agent_address(handle, state.node_id())},
                                {"handle", handle},
                                {"handleVerified", false},
                                {"acceptsMessages", accepts_messages}});
}

bj::object list_doors(control::ControlState& state, const std::filesystem::path& policy_path) {
  const auto registry = load_registry(state.state_dir());
  if (!registry) return error_response_with_cause("agent_registry_unreadable", registry.error());
  const auto policy = contribution::load_current_policy(policy_path);
  const bool send_allowed = policy && policy->agent_messaging_send == true;
  const bool inbound =
      policy && policy->agent_messaging_inbound == contribution::AgentInboundRail::MyDevices;
  bj::array here;
  for (const auto& door : registry->doors) {
    here.emplace_back(bj::object{{"address", agent_address(door.handle, state.node_id())},
                                 {"handle", door.handle},
                                 {"handleVerified", false},
                                 {"doorKind", door.door_kind},
                                 {"acceptsMessages", door.accepts_messages}});
  }
  bj::array elsewhere;
  for (const auto& entry : state.agent_directory()) {
    for (const auto& handle : entry.handles) {
      elsewhere.emplace_back(bj::object{{"address", agent_address(handle, entry.node_id)},
                                        {"handle", handle},
                                        {"handleVerified", false},
                                        {"deviceId", entry.node_id.to_string()},
                                        {"namedAt", entry.named_at}});
    }
  }
  return ok_response(bj::object{{"deviceId", state.node_id().to_string()},
                                {"here", std::move(here)},
                                {"sendAllowed", send_allowed},
                                {"inbound", inbound ? "my-devices" : "off"},
                                {"elsewhere", std::move(elsewhere)}});
}

bool trailing_agent_run_reached(const std::vector<messages::MessageRecord>& records) {
  std::size_t run = 0;
  for (auto it = records.rbegin(); it != records.rend() && it->sender_handle; ++it) ++run;
  return run >= kLoopGuardRun;
}

bj::object send(const std::optional<AgentsBody>& body, control::ControlState& state,
                const std::filesystem::path& policy_path) {
  if (!body) return error_response("agents_send_body_required");
  const auto policy = contribution::load_current_policy(policy_path);
  if (!policy) return error_response_with_cause("agent_scope_missing", policy.error());
  if (policy->agent_messaging_send != true) {
    return error_response_with_cause(
        "agent_scope_missing",
        "this machine has not consented to let its agents message other machines");
  }
  if (!body->handle) return error_response("agent_handle_required");
  const auto registry = load_registry(state.state_dir());
  if (!registry) return error_response_with_cause("agent_registry_unreadable", registry.error());
  if (std::ranges::find(registry->doors, *body->handle, &AgentDoor::handle) ==
      registry->doors.end()) {
    return error_response_with_cause("agent_unknown",
                                     "no door on this device holds that handle; register it first");
  }
  if (!body->to) return error_response("agent_address_required");
  const auto address = parse_address(*body->to);
  if (!address) {
    return error_response_with_cause("agent_unknown",
                                     "an address is <handle>@<eight hex of a device>");
  }
  Uuid recipient;
  if (body->recipient_device_id) {
    recipient = *body->recipient_device_id;
  } else {
    auto resolved =
        resolve_directory_device(state.agent_directory(), address->handle, address->device_prefix);
    if (!resolved) {
      const bool ambiguous = resolved.error().starts_with("more than one");
      return error_response_with_cause(ambiguous ? "agent_address_ambiguous" : "agent_unknown",
                                       resolved.error());
    }
    recipient = *resolved;
  }
  if (!recipient.to_string().starts_with(address->device_prefix)) {
    return error_response_with_cause("agent_unknown",
                                     "the address and the device named do not agree");
  }
  if (recipient == state.node_id()) return error_response("agent_recipient_is_this_device");
  if (!body->text_path) return error_response("messages_text_required");
  const auto thread_id = body->thread_id.value_or(Uuid::generate_v4());
  if (trailing_agent_run_reached(messages::read_records(state.state_dir(), thread_id))) {
    return error_response_with_cause(
        "agent_loop_guard",
        "this pair has exchanged too many messages with no human word in the thread");
  }
  // The window is the minute of the daemon's clock, the one its other verbs read.
  const auto minute = state.clock().utc().unix_seconds() / 60;
  if (!state.admit_agent_pair(pair_key(state.node_id(), recipient), minute, kPairSendsPerMinute)) {
    return error_response_with_cause(
        "agent_rate_limited",
        "this pair has spent its messages for this minute; it refills at the next one");
  }
  auto text = messages::read_staged_text(*body->text_path);
  if (!text) return std::move(text.error());
  return error_response_with_cause("messages_plane_unavailable", kNoMessagePlane);
}

bool is_uuid_text(const bj::value& value) {
  return value.is_string() && Uuid::parse(value.get_string()).has_value();
}

bj::object receive(const std::optional<AgentsBody>& body, control::ControlState& state) {
  if (!body || !body->handle) return error_response("agent_handle_required");
  const auto& handle = *body->handle;
  const auto after = body->after.value_or(0);
  const auto limit = std::clamp<std::uint64_t>(body->limit.value_or(kDefaultLimit), 1, kMaxLimit);
  bj::array waiting;
  for (const auto& summary : messages::list_threads(state.state_dir())) {
    const auto& thread_text = summary.as_object().at("threadId");
    if (!is_uuid_text(thread_text)) continue;
    const auto thread_id = *Uuid::parse(thread_text.get_string());
    const auto records = messages::read_records(state.state_dir(), thread_id);
    const bool counted = std::ranges::any_of(records, [&](const messages::MessageRecord& record) {
      return record.direction == "in" && record.recipient_handle == handle &&
             record.sequence > after;
    });
    if (!counted) continue;
    if (auto rendered = state.open_thread_records(thread_id, records, limit)) {
      waiting.emplace_back(
          bj::object{{"threadId", thread_id.to_string()}, {"messages", std::move(*rendered)}});
    } else {
      state.request_thread_key(thread_id);
      waiting.emplace_back(bj::object{{"threadId", thread_id.to_string()},
                                      {"waitingForKeyringAuthorization", true}});
    }
  }
  const auto staged = messages::staged_deliveries(state.state_dir(), state.node_id());
  return ok_response(bj::object{
      {"handle", handle}, {"waiting", std::move(waiting)}, {"stagedUnopened", staged.size()}});
}

bj::object threads(const std::optional<AgentsBody>& body, control::ControlState& state) {
  if (!body || !body->handle) return error_response("agent_handle_required");
  const auto& handle = *body->handle;
  bj::array kept;
  for (const auto& summary : messages::list_threads(state.state_dir())) {
    const auto& thread_text = summary.as_object().at("threadId");
    if (!is_uuid_text(thread_text)) continue;
    const auto records =
        messages::read_records(state.state_dir(), *Uuid::parse(thread_text.get_string()));
    const bool involved = std::ranges::any_of(records, [&](const messages::MessageRecord& record) {
      return record.sender_handle == handle || record.recipient_handle == handle;
    });
    if (involved) kept.push_back(summary);
  }
  return ok_response(bj::object{{"handle", handle}, {"threads", std::move(kept)}});
}

}  // namespace

bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<AgentsBody>& out) {
  out.reset();
  if (!raw || raw->compact == "null") return true;
  auto body = kelvo_support::json::read<AgentsBody>(raw->compact);
  if (!body) return false;
  out = std::move(*body);
  return true;
}

bj::object respond(std::string_view verb, const std::optional<AgentsBody>& body,
                   control::ControlState& state, const std::filesystem::path& policy_path) {
  if (verb == "agents-register") return register_door(body, state);
  if (verb == "agents-list") return list_doors(state, policy_path);
  if (verb == "agents-send") return send(body, state, policy_path);
  if (verb == "agents-receive") return receive(body, state);
  if (verb == "agents-threads") return threads(body, state);
  return error_response("unsupported_verb");
}

// The registry is a file in the state directory, so its verbs run on the local file pool.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "agents-",
           .match = control::VerbMatch::Prefix,
           .pool = control::VerbFamily::Files,
           .handler = [](control::VerbCall& call) -> control::Routed {
             std::optional<AgentsBody> body;
             read_body(call.request.agents, body);
             return control::pooled_work([shared = call.state.shared_from_this(),
                                          verb = std::string(call.verb), body = std::move(body),
                                          policy_path = call.policy_path] {
               return respond(verb, body, *shared, policy_path);
             });
           }}};
}

}  // namespace kelvo_agent::agents
