#include "agent/app_gateway/gateway_connect.hpp"

#include <array>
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

constexpr auto kConnectRefusals = std::to_array<ConnectRefusalRow>({
    {"app_body_not_json", 400},
    {"app_connect_body_invalid", 400},
    {"app_connect_busy", 503},
    {"app_connect_rate_limited", 429},
    {"app_name_invalid", 400},
    {"app_poll_body_invalid", 400},
    {"app_poll_refused", 401},
    {"app_randomness_unavailable", 500},
    {"app_registry_unwritable", 503},
    {"app_scopes_invalid", 400},
    {"app_state_unavailable", 503},
    // The journal's refusal to track a token being picked up; at delivery the authority's 403.
    {"app_token_revoked", 401},
});

// A code without a row, which the registry's lists rule out, answers with its route's catch-all
// status (500 for an ask, 401 for a pickup) and says that it has no row.
Refusal connect_refusal(std::string_view code, std::uint16_t unlisted,
                        const std::optional<std::string>& cause) {
  if (const auto status = connect_refusal_status(code)) return refusal(*status, code, cause);
  return refusal(unlisted, code, "the connect routes have no status of their own for this refusal");
}

Refusal ask_refusal(std::string_view code) { return connect_refusal(code, 500, std::nullopt); }

Refusal pickup_refusal(std::string_view code,
                       const std::optional<std::string>& cause = std::nullopt) {
  return connect_refusal(code, 401, cause);
}

Answer ok(bj::object fields) { return JsonAnswer{200, bj::value(ok_body(fields))}; }

}  // namespace

std::span<const ConnectRefusalRow> connect_refusal_rows() { return kConnectRefusals; }

std::optional<std::uint16_t> connect_refusal_status(std::string_view code) {
  for (const auto& row : kConnectRefusals) {
    if (row.code == code) return row.status;
  }
  return std::nullopt;
}

std::optional<std::string> authority_admits(control::ControlState& state, const Uuid& token_id) {
  return state.admit_app(token_id, std::nullopt);
}

Answer connect_route(std::string_view body, control::ControlState* state) {
  auto json = parse_json_body(body);
  if (auto* refused = std::get_if<Refusal>(&json)) return answer_of(std::move(*refused));
  auto parsed = kelvo_support::json::read<ConnectBody>(body);
  if (!parsed) return answer_of(ask_refusal("app_connect_body_invalid"));
  if (state == nullptr) return answer_of(ask_refusal("app_state_unavailable"));
  auto ticket = state->apps().create_ask(parsed->app_name, parsed->scopes);
  if (!ticket) return answer_of(ask_refusal(ticket.error()));
  return ok(bj::object{{"requestId", ticket->request_id.to_string()},
                       {"pollSecret", ticket->poll_secret},
                       {"connect", "pending"}});
}

Answer connect_poll_route(std::string_view body, control::ControlState* state) {
  auto json = parse_json_body(body);
  if (auto* refused = std::get_if<Refusal>(&json)) return answer_of(std::move(*refused));
  auto parsed = kelvo_support::json::read<PollBody>(body);
  const auto request_id = parsed ? Uuid::parse(parsed->request_id) : std::nullopt;
  if (!request_id) return answer_of(pickup_refusal("app_poll_body_invalid"));
  if (state == nullptr) return answer_of(pickup_refusal("app_state_unavailable"));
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
    return answer_of(pickup_refusal(refused->code));
  }
  if (auto* failed = std::get_if<apps::PollFailed>(&outcome)) {
    return answer_of(pickup_refusal("app_registry_unwritable", failed->message));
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
