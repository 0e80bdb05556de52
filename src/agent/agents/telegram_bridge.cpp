#include "agent/agents/telegram_bridge.hpp"

#include <algorithm>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent_core/telegram/telegram.hpp"
#include "support/private_file.hpp"
#include "support/time.hpp"

namespace kelvo_agent::telegram_bridge {
namespace {

namespace bj = boost::json;
namespace telegram = kelvo_agent_core::telegram;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;
using kelvo_support::Timestamp;

constexpr std::int64_t kPairingOfferSeconds = 600;
constexpr std::string_view kDeepLinkBase = "https://t.me/";

bool later_than_now(std::string_view text) {
  const auto when = Timestamp::parse_rfc3339(text);
  return when && *when > Timestamp::now();
}

std::string today_utc() { return Timestamp::now().to_utc().to_rfc3339().substr(0, 10); }

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::object not_connected() { return error_response("bridge_not_connected"); }

// The registry the verbs act on, or their refusal of a file that cannot be taken.
std::expected<std::optional<TelegramBridgeRegistry>, bj::object> registry_for_verb(
    const std::filesystem::path& dir) {
  auto loaded = load_registry(dir);
  if (!loaded) {
    return std::unexpected(error_response_with_cause("bridge_registry_unreadable", loaded.error()));
  }
  return std::move(*loaded);
}

bj::object unwritable(const std::error_code& error) {
  if (kelvo_support::writer_lock::is_unheld(error) ||
      kelvo_support::private_file::is_past_deadline(error)) {
    return error_response_with_cause("bridge_registry_busy", error.message());
  }
  return error_response_with_cause("bridge_registry_unwritable", error.message());
}

bj::object pair_code(control::ControlState& state) {
  const auto& dir = state.state_dir();
  const auto loaded = registry_for_verb(dir);
  if (!loaded) return loaded.error();
  const auto& registry = *loaded;
  if (!registry || registry->tombstoned) return not_connected();
  auto secret = telegram::mint_pairing_secret();
  auto code = telegram::mint_pairing_code();
  if (!secret || !code) return error_response("bridge_randomness_unavailable");
  const auto expires_at = rfc3339_in(kPairingOfferSeconds);
  PairingState offer{
      telegram::pairing_hash(*secret), telegram::pairing_hash(*code), expires_at, 0, {}};
  struct Offered {
    bool connected = false;
    std::optional<std::string> bot_username;
  };
  auto changed = mutate_registry<Offered>(dir, [&](TelegramBridgeRegistry& stored) {
    if (stored.tombstoned) return Offered{};
    stored.pairing = offer;
    return Offered{true, stored.bot_username};
  });
  if (!changed) return unwritable(changed.error());
  if (!*changed || !(*changed)->connected) return not_connected();
  const auto& username = (*changed)->bot_username;
  state.emit("telegram-bridge-pair-code-minted",
             bj::object{{"expiresAt", expires_at}, {"credentialPrinted", false}});
  const bj::value link =
      username ? bj::value(std::string(kDeepLinkBase) + *username + "?start=" + *secret)
               : bj::value(nullptr);
  return ok_response(bj::object{
      {"link", link}, {"code", *code}, {"expiresAt", expires_at}, {"burnsAfterWrongGuesses", 5}});
}

bj::object unpair(const std::optional<BridgeBody>& body, control::ControlState& state) {
  const auto& dir = state.state_dir();
  const auto loaded = registry_for_verb(dir);
  if (!loaded) return loaded.error();
  const auto& registry = *loaded;
  if (!registry || registry->tombstoned) return not_connected();
  if (!body || !body->chat_digest) return error_response("bridge_chat_digest_required");
  const auto& digest = *body->chat_digest;
  auto changed = mutate_registry<bool>(dir, [&](TelegramBridgeRegistry& stored) {
    return std::erase_if(stored.pairs, [&](const TelegramPair& pair) {
             return telegram::chat_digest(pair.chat_id) == digest;
           }) > 0;
  });
  if (!changed) return unwritable(changed.error());
  if (!*changed) return not_connected();
  if (!**changed) return error_response("bridge_pair_unknown");
  state.emit("telegram-bridge-unpaired", bj::object{{"chatDigest", digest}, {"by", "owner"}});
  state.wake().notify_one();
  return ok_response(bj::object{{"chatDigest", digest}, {"unpaired", true}});
}

bj::object disconnect(control::ControlState& state) {
  const auto& dir = state.state_dir();
  const auto loaded = registry_for_verb(dir);
  if (!loaded) return loaded.error();
  const auto& registry = *loaded;
  if (!registry) return not_connected();
  state.request_bridge_stop();
  auto changed = mutate_registry<bool>(dir, [](TelegramBridgeRegistry& stored) {
    stored.tombstoned = true;
    return true;
  });
  if (!changed) return unwritable(changed.error());
  // The answer says the token leaves this device, so it does: under the lock, after the
  // tombstone is on disk.
  {
    const auto held = hold_registry(dir);
    if (!held) return unwritable(held.error().code());
    if (auto deleted = delete_token(dir); !deleted) return unwritable(deleted.error());
  }
  state.wake().notify_one();
  return ok_response(bj::object{
      {"disconnecting", true},
      {"tokenDigest", registry->token_digest},
      {"note",
       "the token is deleted from this device; it is not revoked at Telegram \xe2\x80\x94 use "
       "BotFather's /revoke if it may have leaked"}});
}

}  // namespace

std::string rfc3339_in(std::int64_t seconds) {
  const auto now = Timestamp::now();
  const auto then = Timestamp::from_unix(now.unix_seconds() + seconds, now.nanos());
  if (then.unix_seconds() < -62167219200 || then.unix_seconds() >= 253402300800) {
    return "1970-01-01T00:00:00Z";
  }
  return then.to_rfc3339();
}

bj::object pair_view(const TelegramPair& pair) {
  return bj::object{{"chatDigest", telegram::chat_digest(pair.chat_id)},
                    {"threadId", pair.thread_id.to_string()},
                    {"pairedAt", pair.paired_at},
                    {"todayCount", pair.day == today_utc() ? pair.day_count : 0U}};
}

bj::object status_view(const control::ControlState& state) {
  const auto loaded = load_registry(state.state_dir());
  // A file that cannot be taken shows as no bridge, with why beside it.
  if (!loaded) return bj::object{{"telegram", nullptr}, {"registryError", loaded.error()}};
  const auto& registry = *loaded;
  if (!registry) return bj::object{{"telegram", nullptr}};
  const bool pairing_active = registry->pairing && later_than_now(registry->pairing->expires_at);
  bj::array pairs;
  for (const auto& pair : registry->pairs) pairs.emplace_back(pair_view(pair));
  const auto lockouts = std::ranges::count_if(
      registry->lockouts, [](const ChatLockout& lockout) { return later_than_now(lockout.until); });
  bj::object view{{"connected", !registry->tombstoned},
                  {"disconnecting", registry->tombstoned},
                  {"botId", registry->bot_id.to_string()},
                  {"botName", registry->bot_name},
                  {"botUsername", optional_text(registry->bot_username)},
                  {"tokenDigest", registry->token_digest},
                  {"custody", registry->custody},
                  {"consent", bj::object{{"acceptedAt", registry->consent.accepted_at},
                                         {"cardSha256", registry->consent.card_sha256}}},
                  {"connectedAt", registry->connected_at},
                  {"pairs", std::move(pairs)},
                  {"pairingActive", pairing_active},
                  {"pairingExpiresAt",
                   pairing_active ? bj::value(registry->pairing->expires_at) : bj::value(nullptr)},
                  {"lockouts", lockouts},
                  {"botCustody", "sealed"},
                  {"mediaRelayed", false},
                  {"live", state.bridge_view()}};
  return bj::object{{"telegram", std::move(view)}};
}

bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<BridgeBody>& out) {
  out.reset();
  if (!raw || raw->compact == "null") return true;
  auto body = kelvo_support::json::read<BridgeBody>(raw->compact);
  if (!body) return false;
  out = std::move(*body);
  return true;
}

bj::object respond(std::string_view verb, const std::optional<BridgeBody>& body,
                   control::ControlState& state) {
  if (verb == "bridge-telegram-status") return ok_response(status_view(state));
  if (verb == "bridge-telegram-connect") {
    return error_response_with_cause(
        "bridge_plane_unavailable",
        "this build has no message plane: the bridge writes into sealed threads, which are part "
        "of the LAN and mesh feature");
  }
  if (verb == "bridge-telegram-pair-code") return pair_code(state);
  if (verb == "bridge-telegram-unpair") return unpair(body, state);
  if (verb == "bridge-telegram-disconnect") return disconnect(state);
  return error_response("unknown_control_verb");
}

// The bridge keeps its pairing in files of the state directory, so its verbs run on the local
// file pool.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "bridge-",
           .match = control::VerbMatch::Prefix,
           .pool = control::VerbFamily::Files,
           .handler = [](control::VerbCall& call) -> control::Routed {
             std::optional<BridgeBody> body;
             read_body(call.request.bridge, body);
             return control::pooled_work(
                 [shared = call.state.shared_from_this(), verb = std::string(call.verb),
                  body = std::move(body)] { return respond(verb, body, *shared); });
           }}};
}

}  // namespace kelvo_agent::telegram_bridge
