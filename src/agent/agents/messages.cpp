#include "agent/agents/messages.hpp"

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"

namespace kelvo_agent::messages {

namespace bj = boost::json;

bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<MessagesBody>& out) {
  out.reset();
  if (!raw || raw->compact == "null") return true;
  auto body = kelvo_support::json::read<MessagesBody>(raw->compact);
  if (!body) return false;
  out = std::move(*body);
  return true;
}

bj::object respond(std::string_view verb, const std::optional<MessagesBody>& body,
                   control::ControlState& state) {
  if (verb == "messages-read" || verb == "messages-send") {
    return control::error_response_with_cause(
        "messages_plane_unavailable",
        "this build has no message plane: the daemon's sealing pass is part of the LAN and mesh "
        "feature, and is unix-only");
  }
  if (verb == "messages-mark-read") {
    if (!body || !body->thread_id) return control::error_response("messages_thread_required");
    const auto last = last_sequence(state.state_dir(), *body->thread_id);
    if (!last) return control::error_response("messages_thread_not_found");
    const auto through = *last;
    state.mark_thread_read(*body->thread_id, through);
    return control::ok_response(
        bj::object{{"threadId", body->thread_id->to_string()}, {"readThrough", through}});
  }
  if (verb == "messages-threads") {
    return control::ok_response(bj::object{{"threads", list_threads(state.state_dir())},
                                           {"deviceId", state.node_id().to_string()}});
  }
  return control::error_response("unsupported_verb");
}

// Each thread is a file in the state directory, so its verbs run on the local file pool.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "messages-",
           .match = control::VerbMatch::Prefix,
           .pool = control::VerbFamily::Files,
           .handler = [](control::VerbCall& call) -> control::Routed {
             std::optional<MessagesBody> body;
             read_body(call.request.messages, body);
             return control::pooled_work(
                 [shared = call.state.shared_from_this(), verb = std::string(call.verb),
                  body = std::move(body)] { return respond(verb, body, *shared); });
           }}};
}

}  // namespace kelvo_agent::messages
