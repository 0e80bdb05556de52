#pragma once

// The Telegram bridge's registry and token file on this device, their removal at decommission,
// and the "bridge-" control verbs. Nothing in this build creates a bridge: connect refuses.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
class ControlState;
}

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::telegram_bridge {

inline constexpr std::string_view kRegistrySchema = "kelvo.telegram-bridge/1";
inline constexpr std::size_t kMaxRegistryBytes = 262144;

struct TelegramPair {
  std::int64_t chat_id = 0;
  kelvo_support::Uuid thread_id;
  std::string paired_at;
  std::string day;
  std::uint32_t day_count = 0;

  friend bool operator==(const TelegramPair&, const TelegramPair&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = TelegramPair;
    return record<R>("TelegramPair", UnknownKeys::Refuse, required("chatId", &R::chat_id),
                     required("threadId", &R::thread_id), required("pairedAt", &R::paired_at),
                     defaulted("day", &R::day), defaulted("dayCount", &R::day_count));
  }
};

struct ChatCount {
  std::int64_t chat_id = 0;
  std::uint32_t count = 0;

  friend bool operator==(const ChatCount&, const ChatCount&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ChatCount>("ChatCount", UnknownKeys::Refuse,
                             required("chatId", &ChatCount::chat_id),
                             required("count", &ChatCount::count));
  }
};

struct PairingState {
  std::string secret_hash;
  std::string code_hash;
  std::string expires_at;
  std::uint32_t wrong_global = 0;
  std::vector<ChatCount> wrong_by_chat;

  friend bool operator==(const PairingState&, const PairingState&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PairingState;
    return record<R>("PairingState", UnknownKeys::Refuse, required("secretHash", &R::secret_hash),
                     required("codeHash", &R::code_hash), required("expiresAt", &R::expires_at),
                     defaulted("wrongGlobal", &R::wrong_global),
                     defaulted("wrongByChat", &R::wrong_by_chat));
  }
};

struct ChatLockout {
  std::int64_t chat_id = 0;
  std::string until;

  friend bool operator==(const ChatLockout&, const ChatLockout&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ChatLockout>("ChatLockout", UnknownKeys::Refuse,
                               required("chatId", &ChatLockout::chat_id),
                               required("until", &ChatLockout::until));
  }
};

struct BridgeConsent {
  std::string card_sha256;
  std::string accepted_at;

  friend bool operator==(const BridgeConsent&, const BridgeConsent&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<BridgeConsent>("BridgeConsent", UnknownKeys::Refuse,
                                 required("cardSha256", &BridgeConsent::card_sha256),
                                 required("acceptedAt", &BridgeConsent::accepted_at));
  }
};

struct TelegramBridgeRegistry {
  std::string schema_version;
  kelvo_support::Uuid reference;
  std::string custody;
  kelvo_support::Uuid bot_id;
  std::string bot_name;
  std::optional<std::string> bot_username;
  std::string token_digest;
  BridgeConsent consent;
  std::string connected_at;
  std::optional<std::int64_t> last_update_id;
  std::vector<TelegramPair> pairs;
  std::optional<PairingState> pairing;
  std::vector<ChatLockout> lockouts;
  bool tombstoned = false;

  friend bool operator==(const TelegramBridgeRegistry&, const TelegramBridgeRegistry&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = TelegramBridgeRegistry;
    constexpr auto omit = WhenNone::Omit;
    return record<R>("TelegramBridgeRegistry", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("reference", &R::reference), required("custody", &R::custody),
                     required("botId", &R::bot_id), required("botName", &R::bot_name),
                     optional("botUsername", &R::bot_username, omit),
                     required("tokenDigest", &R::token_digest), required("consent", &R::consent),
                     required("connectedAt", &R::connected_at),
                     optional("lastUpdateId", &R::last_update_id, omit),
                     defaulted("pairs", &R::pairs), optional("pairing", &R::pairing, omit),
                     defaulted("lockouts", &R::lockouts), defaulted("tombstoned", &R::tombstoned));
  }
};

// The "bridge" body of a control request; only "chatDigest" is used in this build.
struct BridgeBody {
  std::optional<std::string> token_path;
  std::optional<kelvo_support::Uuid> bot_id;
  std::optional<bool> tradeoff_acknowledged;
  std::optional<std::string> card_sha256;
  std::optional<std::string> chat_digest;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BridgeBody;
    constexpr auto omit = WhenNone::Omit;
    return record<R>("BridgeBody", UnknownKeys::Refuse, optional("tokenPath", &R::token_path, omit),
                     optional("botId", &R::bot_id, omit),
                     optional("tradeoffAcknowledged", &R::tradeoff_acknowledged, omit),
                     optional("cardSha256", &R::card_sha256, omit),
                     optional("chatDigest", &R::chat_digest, omit));
  }
};

// The registry file's writer lock: every change of the file, and the token's removal beside it,
// happens under it.
std::expected<kelvo_support::writer_lock::Held, kelvo_support::writer_lock::Unheld> hold_registry(
    const std::filesystem::path& state_dir);

// None for a missing file; why the file there cannot be taken, naming it, for an unreadable,
// oversized, malformed or foreign one.
std::expected<std::optional<TelegramBridgeRegistry>, std::string> load_registry(
    const std::filesystem::path& state_dir);
// As `load_registry`, with a file that cannot be taken read as no bridge.
std::optional<TelegramBridgeRegistry> read_registry(const std::filesystem::path& state_dir);
std::expected<void, std::error_code> write_registry(const std::filesystem::path& state_dir,
                                                    const TelegramBridgeRegistry& registry);

// Under the registry lock: none when there is no registry, else the change's value once the
// changed registry is written (always written, changed or not).
template <class T>
std::expected<std::optional<T>, std::error_code> mutate_registry(
    const std::filesystem::path& state_dir,
    const std::function<T(TelegramBridgeRegistry&)>& change) {
  const auto held = hold_registry(state_dir);
  if (!held) return std::unexpected(held.error().code());
  auto registry = read_registry(state_dir);
  if (!registry) return std::optional<T>();
  auto value = change(*registry);
  if (auto written = write_registry(state_dir, *registry); !written) {
    return std::unexpected(written.error());
  }
  return std::optional<T>(std::move(value));
}

std::vector<kelvo_support::Uuid> bridged_threads(const std::filesystem::path& state_dir);
// Removes the token file; a missing file is success.
std::expected<void, std::error_code> delete_token(const std::filesystem::path& state_dir);
// Drops the "telegram" door from the agent registry; a failed write is ignored.
void remove_door(const std::filesystem::path& state_dir);
// The token, the bridge's door and the registry, whatever state the registry is in; true when a
// readable registry was removed.
std::expected<bool, std::error_code> forget(const std::filesystem::path& state_dir);

std::string rfc3339_in(std::int64_t seconds);
boost::json::object pair_view(const TelegramPair& pair);
boost::json::object status_view(const control::ControlState& state);

bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<BridgeBody>& out);

boost::json::object respond(std::string_view verb, const std::optional<BridgeBody>& body,
                            control::ControlState& state);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::telegram_bridge
