// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/collections/site_keys.hpp"

#include <boost/json.hpp>
#include <span>

#include "agent/collections/web_origin.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_refusal.hpp"
#include "agent_core/client/client.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace kelvo_agent::site_keys {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;

constexpr std::size_t kMaxLabelChars = 60;
constexpr std::size_t kMaxOrigins = 8;

bj::object origin_invalid(std::string cause) {
  return error_response_with_cause("site_origin_invalid", cause);
}

bj::object limits_invalid(std::string_view cause) {
  return error_response_with_cause("site_key_limits_invalid", cause);
}

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

}  // namespace

std::optional<std::string> origin_refusal(std::string_view origin) {
  const std::string o(origin);
  if (o.size() < 8 || o.size() > 255) return "an origin is between 8 and 255 characters";
  if (!kelvo_support::text::is_lowercase(o)) return o + ": an origin is lowercase";
  if (o.ends_with('/') || o.find('*') != std::string::npos) {
    return o + ": no trailing slash and no wildcard \u2014 an origin is exact";
  }
  const auto url = parse_url(o);
  if (!url) return o + ": not a web origin";
  if (!url->username.empty() || !url->password.empty()) {
    return o + ": an origin carries no userinfo";
  }
  if (url->has_query || url->has_fragment || url->path != "/") {
    return o + ": an origin has no path, query or fragment";
  }
  if (url->origin != o) return o + ": not serialized as a browser would";
  const bool staged =
      url->scheme == "http" && (o == "http://localhost" || o.starts_with("http://localhost:") ||
                                o == "http://127.0.0.1" || o.starts_with("http://127.0.0.1:"));
  if (url->scheme != "https" && !staged) {
    return o +
           ": https:// only, except http://localhost[:port] and http://127.0.0.1[:port] for a "
           "staged page";
  }
  return std::nullopt;
}

std::variant<MintFacts, bj::object> mint_facts(const std::optional<control::SiteKeysBody>& body,
                                               const control::ControlState& state) {
  const control::SiteKeysBody none;
  const control::SiteKeysBody& b = body ? *body : none;
  MintFacts facts;
  const std::string_view label = b.label ? kelvo_support::text::trim(*b.label) : std::string_view{};
  if (label.empty()) {
    return error_response_with_cause(
        "site_key_label_required",
        "a site key needs a label \u2014 it is what you will see in the list");
  }
  if (kelvo_support::text::scalar_count(label) > kMaxLabelChars) {
    return error_response_with_cause("site_key_label_invalid", "a label is at most 60 characters");
  }
  facts.label = std::string(label);
  for (const auto& origin : b.allowed_origins.value_or(std::vector<std::string>{})) {
    facts.origins.emplace_back(kelvo_support::text::trim(origin));
  }
  if (facts.origins.empty() || facts.origins.size() > kMaxOrigins) {
    return origin_invalid("one to 8 exact origins");
  }
  for (const auto& origin : facts.origins) {
    if (auto refused = origin_refusal(origin)) return origin_invalid(std::move(*refused));
  }
  if (!b.bot_id) {
    return error_response_with_cause("site_key_bot_required",
                                     "a site key answers as one of this pool's bots; name it");
  }
  auto bot = state.bot(*b.bot_id);
  if (!bot) {
    return error_response_with_cause("site_bot_unavailable",
                                     "no bot with this id is on this pool's last beat");
  }
  facts.bot = std::move(*bot);
  facts.per_minute = b.per_minute.value_or(60);
  if (facts.per_minute < 1 || facts.per_minute > 600) {
    return limits_invalid("requests a minute: 1 to 600; zero would refuse every visitor");
  }
  facts.per_day = b.per_day.value_or(100000);
  if (facts.per_day < 1 || facts.per_day > 100000000) {
    return limits_invalid(
        "completion tokens a day: 1 to 100000000; zero would refuse every visitor");
  }
  facts.max_answer_tokens = b.max_answer_tokens.value_or(512);
  if (facts.max_answer_tokens < 1 || facts.max_answer_tokens > 4096) {
    return limits_invalid("tokens an answer: 1 to 4096");
  }
  return facts;
}

Card render_card(const MintFacts& facts) {
  const std::string per_minute = std::to_string(facts.per_minute);
  const std::string per_day = std::to_string(facts.per_day);
  std::string origins;
  for (const auto& origin : facts.origins) {
    if (!origins.empty()) origins += ", ";
    origins += origin;
  }
  std::string bot_hex = facts.bot.bot_id.to_string();
  std::erase(bot_hex, '-');
  const std::string shown_tokens =
      std::to_string(std::min(facts.bot.max_answer_tokens, facts.max_answer_tokens));
  const std::string& name = facts.bot.name;

  std::string text;
  text += "Site key \u2014 read it whole.\n";
  text +=
      "This key is visible to anyone who views your page's source. Anyone who copies it can call "
      "your pool from outside a browser, and the domain list cannot stop them.\n";
  text +=
      "The domain list stops other websites from using your key in their visitors' browsers. It "
      "promises nothing else.\n";
  text += "Your spend is bounded only by the numbers on this card: " + per_minute +
          " requests a minute and " + per_day +
          " completion tokens a day, counted in UTC, whoever is asking.\n";
  text +=
      "Every visitor's message is readable by the pool's hub and kept as a run record, and the "
      "bot's persona is sent with every answer.\n";
  text += "Revoke here; the next request refuses. An answer already streaming finishes.\n";
  text += "Label:    " + facts.label + "\n";
  text += "Origins:  " + origins + "\n";
  text += "Bot:      \"" + name + "\" (" + bot_hex.substr(0, 8) +
          ") \u2014 its persona is the only system turn; its brain answers; at most " +
          shown_tokens + " tokens an answer\n";
  text += "Limits:   " + per_minute + " a minute, " + per_day + " completion tokens a day (UTC)\n";
  text +=
      "Visitors see: answers served by a private pool \u00b7 your messages are readable by the "
      "pool's hub\n";
  text += "This lets any visitor of " + origins + " talk to \"" + name +
          "\" through your pool, up to these limits.\n";

  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return Card{.text = std::move(text), .sha256 = kelvo_support::hex::encode(digest)};
}

bj::object site_key_json(const protocol::SiteKeyRecord& record) {
  bj::array origins;
  for (const auto& origin : record.allowed_origins) origins.emplace_back(origin);
  bj::value usage = nullptr;
  if (record.usage) {
    usage = bj::object{{"completionTokensToday", record.usage->completion_tokens_today},
                       {"completionTokensInFlight", record.usage->completion_tokens_in_flight},
                       {"resetsAt", record.usage->resets_at}};
  }
  return bj::object{{"keyId", record.key_id.to_string()},
                    {"label", record.label},
                    {"allowedOrigins", std::move(origins)},
                    {"botId", record.bot_id.to_string()},
                    {"rateLimitPerMinute", record.rate_limit_per_minute},
                    {"dailyCompletionTokenBudget", record.daily_completion_token_budget},
                    {"maxAnswerTokens", record.max_answer_tokens},
                    {"nodeId", record.node_id.to_string()},
                    {"createdAt", record.created_at},
                    {"lastUsedAt", optional_text(record.last_used_at)},
                    {"revokedAt", optional_text(record.revoked_at)},
                    {"usage", std::move(usage)}};
}

bj::object hub_refusal(const kelvo_agent_core::client::ClientError& error, const Emit& emit) {
  const auto* rejection = error.rejection();
  const std::string text = rejection != nullptr ? rejection->code : error.message();
  emit("site-key-refused", bj::object{{"code", text}});
  if (const auto hub = control::hub_refusal_of(error)) {
    return control::hub_refusal_response(*hub, "site_keys_refused", text);
  }
  return error_response_with_cause("site_keys_refused", text);
}

boost::asio::awaitable<bj::object> respond(std::string verb,
                                           std::shared_ptr<control::ControlState> state,
                                           std::optional<control::SiteKeysBody> body,
                                           std::optional<control::HubAccess> hub, Emit emit) {
  if (!hub) {
    co_return error_response_with_cause(
        "site_keys_unavailable",
        "the daemon has no hub client (not joined, or started without a control-plane URL)");
  }
  if (state->membership() != control::Membership::Home) {
    co_return error_response_with_cause(
        "site_key_home_only",
        "a site key is minted from a home device of the pool; this device is not one");
  }
  const auto& client = hub->client();
  const auto& credential = hub->credential();
  if (verb == "site-keys-list") {
    auto listed = co_await client.list_site_keys(credential);
    if (!listed) co_return hub_refusal(listed.error(), emit);
    bj::array keys;
    for (const auto& record : listed->site_keys) keys.emplace_back(site_key_json(record));
    co_return ok_response(bj::object{{"siteKeys", std::move(keys)}});
  }
  if (verb == "site-keys-revoke") {
    if (!body || !body->key_id) co_return error_response("site_key_id_required");
    const kelvo_support::Uuid key_id = *body->key_id;
    auto revoked = co_await client.revoke_site_key(credential, key_id);
    if (!revoked) co_return hub_refusal(revoked.error(), emit);
    emit("site-key-revoked", bj::object{{"keyId", revoked->key_id.to_string()}});
    co_return ok_response(bj::object{{"status", revoked->status},
                                     {"keyId", revoked->key_id.to_string()},
                                     {"refusesFrom", revoked->refuses_from}});
  }
  if (verb != "site-keys-card" && verb != "site-keys-mint")
    co_return error_response("unknown_verb");

  auto checked = mint_facts(body, *state);
  if (auto* refused = std::get_if<bj::object>(&checked)) co_return std::move(*refused);
  const MintFacts facts = std::get<MintFacts>(std::move(checked));
  const Card card = render_card(facts);
  if (verb == "site-keys-card") {
    emit("site-key-card-rendered", bj::object{{"label", facts.label},
                                              {"origins", facts.origins.size()},
                                              {"botId", facts.bot.bot_id.to_string()},
                                              {"cardSha256", card.sha256}});
    co_return ok_response(bj::object{{"card", card.text}, {"cardSha256", card.sha256}});
  }
  if (body->acknowledged != true) {
    emit("site-key-refused", bj::object{{"code", "site_key_consent_missing"}});
    co_return error_response_with_cause("site_key_consent_missing",
                                        "the card is read and acknowledged before a key is minted");
  }
  if (body->card_sha256 != card.sha256) {
    emit("site-key-refused", bj::object{{"code", "site_key_card_stale"}});
    co_return error_response_with_cause(
        "site_key_card_stale",
        "the card you read is not the card this daemon renders now; read it again");
  }
  protocol::SiteKeyCreateRequest request;
  request.label = facts.label;
  request.allowed_origins = facts.origins;
  request.bot_id = facts.bot.bot_id;
  request.rate_limit_per_minute = facts.per_minute;
  request.daily_completion_token_budget = facts.per_day;
  request.max_answer_tokens = facts.max_answer_tokens;
  auto minted = co_await client.create_site_key(credential, request);
  if (!minted) co_return hub_refusal(minted.error(), emit);
  const auto& record = minted->site_key;
  bj::array origins;
  for (const auto& origin : record.allowed_origins) origins.emplace_back(origin);
  emit("site-key-minted", bj::object{{"keyId", record.key_id.to_string()},
                                     {"label", record.label},
                                     {"origins", std::move(origins)},
                                     {"botId", record.bot_id.to_string()},
                                     {"perMinute", record.rate_limit_per_minute},
                                     {"perDay", record.daily_completion_token_budget},
                                     {"maxAnswerTokens", record.max_answer_tokens},
                                     {"cardSha256", card.sha256}});
  co_return ok_response(bj::object{{"status", minted->status},
                                   {"key", minted->key.view()},
                                   {"keyPrintedOnce", minted->key_printed_once},
                                   {"siteKey", site_key_json(record)}});
}

}  // namespace kelvo_agent::site_keys
