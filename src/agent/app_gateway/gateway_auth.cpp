// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_auth.hpp"

#include <algorithm>

#include "agent/app_gateway/gateway_connect.hpp"
#include "agent/control/control.hpp"
#include "agent/host/shared_policy.hpp"
#include "agent_core/app_tokens/app_tokens.hpp"
#include "support/text.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace text = kelvo_support::text;

constexpr std::string_view kNoHubCause =
    "the daemon has no hub client (not joined, or started without a control-plane URL)";
constexpr std::string_view kPendingCause =
    "Lumaveste is asking this machine's owner to allow this client \xe2\x80\x94 open the Lumaveste "
    "app \xe2\x86\x92 App connections and Allow it, then retry";

// Work that needs the hub is refused after the checks when the daemon holds no hub client.
std::optional<Refusal> hub_client_refusal(const daemon::AppGatewayContext& context) {
  if (context.hub) return std::nullopt;
  return refusal(503, "consume_unavailable", std::string(kNoHubCause));
}

std::optional<std::string_view> bearer(const RequestHead& head) {
  if (!head.authorization || head.authorization->size() < 7 ||
      !head.authorization->starts_with("Bearer ")) {
    return std::nullopt;
  }
  return std::string_view(*head.authorization).substr(7);
}

// Steps shared by `authorize` and `theater_app`: switch, bearer, registry, authority.
Authorized token_caller(const RequestHead& head, const daemon::AppGatewayContext& context,
                        std::optional<std::string_view> scope) {
  if (auto refused = app_connections_granted(context)) return std::move(*refused);
  const auto credential = bearer(head);
  if (!credential) return refusal(401, "app_token_required");
  if (!context.control) return refusal(503, "app_state_unavailable");
  auto app = context.control->apps().authenticate(text::trim(*credential));
  if (!app) return refusal(app.error() == "app_state_unavailable" ? 503 : 401, app.error());
  if (auto refused = authority_admits(*context.control, app->token_id)) {
    return app_authority_refusal(*refused, context.control->app_operations_cause());
  }
  if (scope && !has_scope(*app, *scope)) {
    return refusal(403, "app_scope_missing",
                   "this call needs the " + std::string(*scope) + " scope");
  }
  return std::move(*app);
}

Authorized llm_app(apps::AuthedApp app, const daemon::AppGatewayContext& context) {
  if (!has_scope(app, "llm")) {
    return refusal(403, "app_scope_missing", std::string("this call needs the llm scope"));
  }
  if (auto refused = authority_admits(*context.control, app.token_id)) {
    return app_authority_refusal(*refused, context.control->app_operations_cause());
  }
  if (auto refused = hub_client_refusal(context)) return std::move(*refused);
  return app;
}

Authorized authorize_here(const RequestHead& head, const daemon::AppGatewayContext& context,
                          std::string_view scope) {
  auto checked = token_caller(head, context, scope);
  if (std::holds_alternative<Refusal>(checked)) return checked;
  if (auto refused = hub_client_refusal(context)) return std::move(*refused);
  return checked;
}

Authorized theater_app_here(const RequestHead& head, const daemon::AppGatewayContext& context) {
  return token_caller(head, context, std::nullopt);
}

Authorized operation_caller_here(const RequestHead& head,
                                 const daemon::AppGatewayContext& context) {
  namespace tokens = kelvo_agent_core::app_tokens;
  const auto given = bearer(head);
  std::string_view credential = given ? text::trim(*given) : std::string_view();
  if (credential.empty() && head.api_key) credential = text::trim(*head.api_key);
  if (credential.empty() || credential.starts_with(tokens::kAppTokenPrefix)) {
    return theater_app_here(head, context);
  }
  // A key the owner allowed on a compatible route reads the operations it made; an unknown
  // one opens no consent ask here.
  if (auto refused = app_connections_granted(context)) return std::move(*refused);
  if (!context.control) return refusal(503, "app_state_unavailable");
  auto app = context.control->apps().authenticate_presented(credential);
  if (!app) {
    if (app.error() == "app_state_unavailable") return refusal(503, "app_state_unavailable");
    if (app.error() == "app_presented_key_revoked") return refusal(403, app.error());
    return refusal(401, app.error());
  }
  if (auto refused = authority_admits(*context.control, app->token_id)) {
    return app_authority_refusal(*refused, context.control->app_operations_cause());
  }
  return std::move(*app);
}

Authorized llm_bearer_here(const RequestHead& head, const daemon::AppGatewayContext& context,
                           std::string_view client_label) {
  if (auto refused = app_connections_granted(context)) return std::move(*refused);
  std::string_view credential;
  if (const auto given = bearer(head)) {
    credential = *given;
  } else if (head.api_key) {
    credential = *head.api_key;
  }
  credential = text::trim(credential);
  if (credential.empty()) {
    return refusal(401, "app_token_required",
                   std::string("send any placeholder API key of at least 16 characters; "
                               "Lumaveste asks this machine's owner to allow the client on first "
                               "use"));
  }
  if (!context.control) return refusal(503, "app_state_unavailable");
  auto& registry = context.control->apps();
  namespace tokens = kelvo_agent_core::app_tokens;
  if (credential.size() >= tokens::kAppTokenPrefix.size() &&
      credential.starts_with(tokens::kAppTokenPrefix)) {
    auto app = registry.authenticate(credential);
    if (!app) return refusal(401, app.error());
    return llm_app(std::move(*app), context);
  }
  auto presented = registry.authenticate_presented(credential);
  if (presented) return llm_app(std::move(*presented), context);
  if (presented.error() == "app_state_unavailable") return refusal(503, "app_state_unavailable");
  if (presented.error() == "app_presented_key_revoked") {
    return refusal(403, "app_presented_key_revoked",
                   std::string("the owner revoked this key; it will not ask again \xe2\x80\x94 "
                               "Forget it in App connections to allow a fresh ask"));
  }
  if (text::scalar_count(credential) < 16) {
    return refusal(401, "app_bearer_too_short",
                   std::string("set any placeholder API key of at least 16 characters (a "
                               "guessable string would make the owner's Allow meaningless)"));
  }
  if (const auto state = registry.presented_ask_state(credential)) {
    if (*state == "denied") {
      return refusal(403, "app_consent_denied",
                     std::string("the owner denied this key; the ask clears itself in a few "
                                 "minutes"));
    }
    return refusal(401, "app_consent_pending", std::string(kPendingCause));
  }
  std::string_view name = client_label;
  if (head.user_agent) {
    const auto agent = text::trim(*head.user_agent);
    const auto end = agent.find_first_of(" \t\r\n\v\f");
    if (!agent.empty()) name = agent.substr(0, end);
  }
  const auto cut = text::first_chars(name, 64);
  auto opened = registry.create_presented_ask(cut, credential, presented_hint(credential));
  if (opened) return refusal(401, "app_consent_pending", std::string(kPendingCause));
  if (opened.error() == "app_state_unavailable" || opened.error() == "app_randomness_unavailable") {
    return refusal(503, "app_state_unavailable");
  }
  return refusal(429, opened.error());
}

}  // namespace

bool has_scope(const apps::AuthedApp& app, std::string_view scope) {
  return std::ranges::find(app.scopes, scope) != app.scopes.end();
}

std::optional<Refusal> app_connections_granted(const daemon::AppGatewayContext& context) {
  const auto policy = contribution::policy_reading(
      context.control ? context.control->shared_policy() : nullptr, context.policy_path);
  auto allowed = contribution::app_connections_allowed(*policy);
  if (allowed) return std::nullopt;
  if (allowed.error().empty()) return refusal(403, "app_connections_disabled");
  return refusal(403, "app_connections_disabled", allowed.error());
}

asio::awaitable<Authorized> authorize(const RequestHead& head,
                                      const daemon::AppGatewayContext& context,
                                      std::string_view scope) {
  auto checking = on_files(context, [&] { return authorize_here(head, context, scope); });
  co_return co_await std::move(checking);
}

asio::awaitable<Authorized> theater_app(const RequestHead& head,
                                        const daemon::AppGatewayContext& context) {
  auto checking = on_files(context, [&] { return theater_app_here(head, context); });
  co_return co_await std::move(checking);
}

asio::awaitable<Authorized> operation_caller(const RequestHead& head,
                                             const daemon::AppGatewayContext& context) {
  auto checking = on_files(context, [&] { return operation_caller_here(head, context); });
  co_return co_await std::move(checking);
}

asio::awaitable<Authorized> authorize_llm_bearer(const RequestHead& head,
                                                 const daemon::AppGatewayContext& context,
                                                 std::string_view client_label) {
  auto checking = on_files(context, [&] { return llm_bearer_here(head, context, client_label); });
  co_return co_await std::move(checking);
}

std::variant<std::optional<std::string>, Refusal> caller_key(
    const std::optional<std::string>& header_key, const std::optional<std::string>& body_key) {
  if (header_key && body_key && *header_key != *body_key) {
    return refusal(400, "app_idempotency_key_conflict");
  }
  const auto& key = header_key ? header_key : body_key;
  if (!key) return std::optional<std::string>{};
  if (!idempotency_key_shape(*key)) return refusal(400, "app_idempotency_key_invalid");
  return key;
}

std::string presented_hint(std::string_view key) {
  const auto count = text::scalar_count(key);
  if (count <= 7) return "a " + std::to_string(count) + "-character key";
  std::string last;
  std::size_t offset = 0;
  std::size_t index = 0;
  std::size_t last_start = 0;
  while (offset < key.size()) {
    if (index == count - 2) last_start = offset;
    text::decode_next(key, offset);
    ++index;
  }
  last = std::string(key.substr(last_start));
  return text::first_chars(key, 2) + "\xe2\x80\xa6" + last + " (" + std::to_string(count) +
         " characters)";
}

}  // namespace kelvo_agent::app_gateway
