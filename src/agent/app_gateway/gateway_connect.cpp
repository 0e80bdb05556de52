#include "agent/app_gateway/gateway_connect.hpp"

#include <boost/json/object.hpp>

#include "agent/apps/apps.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
using kelvo_support::Uuid;

struct ConnectBody {
  std::string app_name;
  std::vector<std::string> scopes;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ConnectBody>("ConnectBody", UnknownKeys::Refuse,
                               required("appName", &ConnectBody::app_name),
                               required("scopes", &ConnectBody::scopes));
  }
};

struct PollBody {
  std::string request_id;
  std::string poll_secret;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<PollBody>("PollBody", UnknownKeys::Refuse,
                            required("requestId", &PollBody::request_id),
                            required("pollSecret", &PollBody::poll_secret));
  }
};

std::uint16_t connect_refusal_status(std::string_view code) {
  if (code == "app_name_invalid" || code == "app_scopes_invalid") return 400;
  if (code == "app_connect_rate_limited") return 429;
  if (code == "app_connect_busy" || code == "app_state_unavailable") return 503;
  return 500;
}

Answer ok(bj::object fields) { return JsonAnswer{200, bj::value(ok_body(fields))}; }

}  // namespace

std::optional<std::string> authority_admits(control::ControlState& state, const Uuid& token_id) {
  return state.admit_app(token_id, std::nullopt);
}

Answer connect_route(std::string_view body, control::ControlState* state) {
  auto json = parse_json_body(body);
  if (auto* refused = std::get_if<Refusal>(&json)) return answer_of(std::move(*refused));
  auto parsed = kelvo_support::json::read<ConnectBody>(body);
  if (!parsed) return answer_of(refusal(400, "app_connect_body_invalid"));
  if (state == nullptr) return answer_of(refusal(503, "app_state_unavailable"));
  auto ticket = state->apps().create_ask(parsed->app_name, parsed->scopes);
  if (!ticket) return answer_of(refusal(connect_refusal_status(ticket.error()), ticket.error()));
  return ok(bj::object{{"requestId", ticket->request_id.to_string()},
                       {"pollSecret", ticket->poll_secret},
                       {"connect", "pending"}});
}

Answer connect_poll_route(std::string_view body, control::ControlState* state) {
  auto json = parse_json_body(body);
  if (auto* refused = std::get_if<Refusal>(&json)) return answer_of(std::move(*refused));
  auto parsed = kelvo_support::json::read<PollBody>(body);
  const auto request_id = parsed ? Uuid::parse(parsed->request_id) : std::nullopt;
  if (!request_id) return answer_of(refusal(400, "app_poll_body_invalid"));
  if (state == nullptr) return answer_of(refusal(503, "app_state_unavailable"));
  auto outcome = state->apps().poll(*request_id, parsed->poll_secret);
  if (std::holds_alternative<apps::PollPending>(outcome)) {
    return ok(bj::object{{"connect", "pending"}});
  }
  if (std::holds_alternative<apps::PollDenied>(outcome)) {
    return ok(bj::object{{"connect", "denied"}});
  }
  if (auto* refused = std::get_if<apps::PollRefused>(&outcome)) {
    if (refused->code.starts_with("app_operation_")) {
      return answer_of(app_authority_refusal(refused->code, state->app_operations_cause()));
    }
    return answer_of(refusal(refused->code == "app_state_unavailable" ? 503 : 401, refused->code));
  }
  if (auto* failed = std::get_if<apps::PollFailed>(&outcome)) {
    return answer_of(refusal(503, "app_registry_unwritable", failed->message));
  }
  auto& delivered = std::get<apps::PollDelivered>(outcome);
  if (auto refused = authority_admits(*state, delivered.token_id)) {
    return answer_of(app_authority_refusal(*refused, state->app_operations_cause()));
  }
  state->emit("app-token-delivered", bj::object{{"appName", delivered.app_name},
                                                {"appNameVerified", false},
                                                {"tokenId", delivered.token_id.to_string()}});
  return ok(bj::object{{"connect", "delivered"},
                       {"tokenId", delivered.token_id.to_string()},
                       {"token", std::move(delivered.token)}});
}

}  // namespace kelvo_agent::app_gateway
