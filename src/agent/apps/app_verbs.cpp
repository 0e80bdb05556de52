#include "agent/apps/app_verbs.hpp"

#include "agent/apps/apps.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"

namespace kelvo_agent::apps {
namespace {

namespace bj = boost::json;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;
using kelvo_support::Uuid;

std::optional<Uuid> token_id_of(const control::ControlRequest& request) {
  if (!request.app || !request.app->token_id) return std::nullopt;
  return Uuid::parse(*request.app->token_id);
}

void emit(control::ControlState& state, std::string_view event, const bj::object& fields) {
  state.emit(event, fields);
}

bj::object approve(const control::ControlRequest& request, control::ControlState& state) {
  const auto request_id = app_request_id(request);
  if (!request_id) return error_response("app_approve_requires_request_id");
  auto approved = state.approve_app(*request_id);
  if (!approved) {
    const auto& code = approved.error();
    const auto cause = code == "app_registry_unwritable"    ? state.apps().storage_error()
                       : code.starts_with("app_operation_") ? state.app_operations_cause()
                                                            : std::nullopt;
    return cause ? error_response_with_cause(code, *cause) : error_response(code);
  }
  const auto& [token_id, app_name] = *approved;
  emit(state, "app-connection-approved",
       bj::object{{"requestId", request_id->to_string()},
                  {"tokenId", token_id.to_string()},
                  {"appName", app_name},
                  {"appNameVerified", false}});
  return ok_response(bj::object{{"approved", true}, {"tokenId", token_id.to_string()}});
}

bj::object deny(const control::ControlRequest& request, control::ControlState& state) {
  const auto request_id = app_request_id(request);
  if (!request_id) return error_response("app_deny_requires_request_id");
  auto denied = state.apps().deny(*request_id);
  if (!denied) return error_response(denied.error());
  emit(state, "app-connection-denied",
       bj::object{{"requestId", request_id->to_string()},
                  {"appName", *denied},
                  {"appNameVerified", false}});
  return ok_response(bj::object{{"denied", true}});
}

// Journal first: the token is refused at once, its operations' cancellations are owed to the hub
// until the reconciler settles them.
bj::object revoke(const control::ControlRequest& request, control::ControlState& state) {
  const auto token_id = token_id_of(request);
  if (!token_id) return error_response("app_revoke_requires_token_id");
  auto revoked = state.revoke_app_inner(*token_id);
  if (!revoked) return error_response(revoked.error());
  // A token the registry no longer named still leaves the owner's decision on record.
  bj::value app_name = nullptr;
  if (revoked->app_name) app_name = *revoked->app_name;
  emit(state, "app-connection-revoked",
       bj::object{{"tokenId", token_id->to_string()},
                  {"appName", std::move(app_name)},
                  {"appNameVerified", false}});
  return ok_response(
      bj::object{{"revoked", true}, {"cancellationPending", revoked->cancellation_pending}});
}

bj::object forget(const control::ControlRequest& request, control::ControlState& state) {
  const auto token_id = token_id_of(request);
  if (!token_id) return error_response("app_forget_requires_token_id");
  auto forgotten = state.apps().forget(*token_id);
  if (!forgotten) return error_response(forgotten.error());
  emit(state, "app-connection-forgotten",
       bj::object{{"tokenId", token_id->to_string()},
                  {"appName", forgotten->app_name},
                  {"appNameVerified", false}});
  return ok_response(bj::object{{"forgotten", true}});
}

bj::object knowledge_set(const control::ControlRequest& request, control::ControlState& state) {
  const auto token_id = token_id_of(request);
  if (!token_id) return error_response("app_knowledge_requires_token_id");
  const auto mode = request.app->mode ? parse_knowledge_mode(*request.app->mode) : std::nullopt;
  if (!mode) {
    return control::error_response_with_cause("app_knowledge_requires_mode",
                                              "mode is one of none, all, named");
  }
  std::vector<Uuid> collection_ids;
  for (const auto& text : request.app->collection_ids.value_or(std::vector<std::string>{})) {
    const auto id = Uuid::parse(text);
    if (!id) return error_response("app_knowledge_collection_id_invalid");
    collection_ids.push_back(*id);
  }
  auto granted = state.apps().set_knowledge(*token_id, *mode, std::move(collection_ids));
  if (!granted) return error_response(granted.error());
  const auto& knowledge = granted->at("knowledge").as_object();
  emit(state, "app-knowledge-set",
       bj::object{{"tokenId", token_id->to_string()},
                  {"appName", granted->at("appName")},
                  {"appNameVerified", false},
                  {"mode", knowledge.at("mode")},
                  {"collections", knowledge.at("collectionIds").as_array().size()}});
  return ok_response(bj::object{{"tokenId", token_id->to_string()}, {"knowledge", knowledge}});
}

}  // namespace

std::optional<Uuid> app_request_id(const control::ControlRequest& request) {
  if (!request.app || !request.app->request_id) return std::nullopt;
  return Uuid::parse(*request.app->request_id);
}

std::optional<bj::object> respond(std::string_view verb, const control::ControlRequest& request,
                                  control::ControlState& state) {
  if (verb == "app-approve") return approve(request, state);
  if (verb == "app-deny") return deny(request, state);
  if (verb == "app-revoke") return revoke(request, state);
  if (verb == "app-forget") return forget(request, state);
  if (verb == "app-knowledge-set") return knowledge_set(request, state);
  return std::nullopt;
}

// The registry, its pepper, the tool grants and the operation journal are files: every verb
// works on the file pool.
std::vector<control::VerbRow> verb_rows() {
  std::vector<control::VerbRow> rows;
  for (const std::string_view verb :
       {"app-approve", "app-deny", "app-revoke", "app-forget", "app-knowledge-set"}) {
    rows.push_back({.verb = verb,
                    .match = control::VerbMatch::Exact,
                    .pool = control::VerbFamily::Files,
                    .handler = [](control::VerbCall& call) -> control::Routed {
                      return control::pooled_work([shared = call.state.shared_from_this(),
                                                   verb = std::string(call.verb),
                                                   request = std::move(call.request)] {
                        return *respond(verb, request, *shared);
                      });
                    }});
  }
  return rows;
}

}  // namespace kelvo_agent::apps
