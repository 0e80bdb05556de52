#pragma once

// The registry of app connections: which local programs hold a working credential for the app
// gateway, the connect asks waiting for the owner, and the usage the status view shows. Rows keep
// only a keyed MAC of each credential; the pepper lives in its own file and is read at every use.

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/base/daemon_emit.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::apps {

inline constexpr std::string_view kRegistrySchema = "kelvo.app-tokens/1";
inline constexpr std::string_view kRegistryFile = "app-tokens.json";
inline constexpr std::string_view kPepperFile = "app-token-pepper";
inline constexpr std::string_view kKnowledgeFile = "app-knowledge.json";
inline constexpr std::size_t kMaxAsks = 8;
inline constexpr std::string_view kKnowledgeSchema = "kelvo.app-knowledge/1";
inline constexpr std::size_t kMaxKnowledgeCollections = 64;

// Which of the owner's knowledge collections an app may draw on; no grant is "none".
enum class KnowledgeMode : std::uint8_t { None, All, Named };
// Exactly "none", "all" or "named".
std::optional<KnowledgeMode> parse_knowledge_mode(std::string_view word);
std::string_view knowledge_mode_word(KnowledgeMode mode);

struct KnowledgeRow {
  kelvo_support::Uuid token_id;
  std::string mode;
  // Ascending by their bytes, no repeats; empty unless the mode is "named".
  std::vector<kelvo_support::Uuid> collection_ids;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = KnowledgeRow;
    return record<R>("KnowledgeRow", UnknownKeys::Refuse, required("tokenId", &R::token_id),
                     required("mode", &R::mode), required("collectionIds", &R::collection_ids));
  }
};

// {"mode", "collectionIds"}; "none" and no ids without a grant.
boost::json::object knowledge_view(const KnowledgeRow* row);

struct AppTokenRow {
  kelvo_support::Uuid token_id;
  std::string app_name;
  std::vector<std::string> scopes;
  std::string created_at;
  std::string mac_hex;
  // "minted" or "presented".
  std::string kind;
  bool revoked = false;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AppTokenRow;
    return record<R>("AppTokenRow", UnknownKeys::Refuse, required("tokenId", &R::token_id),
                     required("appName", &R::app_name), required("scopes", &R::scopes),
                     required("createdAt", &R::created_at), required("macHex", &R::mac_hex),
                     required("kind", &R::kind), required("revoked", &R::revoked));
  }
};

struct AuthedApp {
  kelvo_support::Uuid token_id;
  std::string app_name;
  std::vector<std::string> scopes;
};

struct TokenActive {
  std::vector<std::string> scopes;
};
struct TokenRevoked {};
struct TokenAbsent {};
struct TokenUnavailable {};
using AppTokenState = std::variant<TokenActive, TokenRevoked, TokenAbsent, TokenUnavailable>;

// Every code an ask is refused with (`create_ask`, `create_presented_ask`): the connect route
// has a status for each.
inline constexpr std::array<std::string_view, 5> kAskRefusals = {
    "app_name_invalid", "app_scopes_invalid", "app_connect_rate_limited", "app_connect_busy",
    "app_randomness_unavailable"};
// Every code `poll` refuses a pickup with of its own; beside these it passes the journal's on.
inline constexpr std::array<std::string_view, 2> kPickupRefusals = {"app_poll_refused",
                                                                    "app_state_unavailable"};

// A code of `codes`, checked as it is compiled, so a refusal the lists do not name cannot be
// written and the routes' statuses cannot miss one.
template <const auto& codes>
class ListedCode {
 public:
  // Not explicit: a literal at the call becomes one.
  consteval ListedCode(const char* code) : code_(code) {
    if (std::ranges::find(codes, code_) == codes.end()) throw "a refusal code no list names";
  }
  std::string text() const { return std::string(code_); }

 private:
  std::string_view code_;
};
using AskRefusal = ListedCode<kAskRefusals>;
using PickupRefusal = ListedCode<kPickupRefusals>;

struct ConnectTicket {
  kelvo_support::Uuid request_id;
  std::string poll_secret;
};

struct Approved {
  kelvo_support::Uuid token_id;
  std::string app_name;
};

// Why a file of the app state was not written; `ran_out` when its caller's time ran out before
// the write was committed, which changed nothing.
struct Unwritten {
  std::string text;
  bool ran_out = false;
};

struct PollPending {};
struct PollDenied {};
struct PollDelivered {
  std::string app_name;
  std::string token;
  kelvo_support::Uuid token_id;
};
struct PollRefused {
  std::string code;
};
struct PollFailed {
  std::string message;
  // The caller's time ran out before the row was stored: nothing was changed.
  bool ran_out = false;
};
using PollOutcome = std::variant<PollPending, PollDenied, PollDelivered, PollRefused, PollFailed>;

struct AppsClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<kelvo_support::Timestamp()> utc = [] { return kelvo_support::Timestamp::now(); };
};

// What the app-operation journal must know of every token before it is stored; nothing when
// tracked, else the journal's refusal code. Until the journal exists every token is accepted.
using TrackToken = std::function<std::optional<std::string>(const kelvo_support::Uuid&)>;

struct AppsOptions {
  std::filesystem::path state_dir;
  AppsClock clock;
  TrackToken track_token;
  // Hears of a registry file written whose directory could not be synced.
  Emit emit;
};

class AppsControl {
 public:
  // Loads "app-tokens.json" from the state directory; a failed load is kept as `registry_error`.
  explicit AppsControl(AppsOptions options);

  const std::filesystem::path& registry_path() const { return registry_path_; }
  const std::filesystem::path& pepper_path() const { return pepper_path_; }

  AppTokenState token_state(const kelvo_support::Uuid& token_id);
  // Settled asks go first; then the ids of rows not revoked and the token ids that remaining asks
  // may still hand out, each ascending. None when the registry failed to load.
  std::optional<std::pair<std::vector<kelvo_support::Uuid>, std::vector<kelvo_support::Uuid>>>
  token_snapshot();
  std::expected<AuthedApp, std::string> authenticate(std::string_view token);
  std::expected<AuthedApp, std::string> authenticate_presented(std::string_view key);
  void note_limited(const kelvo_support::Uuid& token_id);
  std::optional<std::string> app_name(const kelvo_support::Uuid& token_id);
  std::expected<std::string, std::string> revoke(const kelvo_support::Uuid& token_id);
  std::expected<AppTokenRow, std::string> forget(const kelvo_support::Uuid& token_id);

  std::expected<ConnectTicket, std::string> create_ask(std::string_view app_name,
                                                       const std::vector<std::string>& scopes);
  std::expected<void, std::string> create_presented_ask(std::string_view app_name,
                                                        std::string_view key,
                                                        std::string_view hint);
  // "pending", "denied", or nothing when no ask holds the key.
  std::optional<std::string> presented_ask_state(std::string_view key);
  std::expected<std::string, std::string> deny(const kelvo_support::Uuid& request_id);
  std::expected<Approved, std::string> approve(const kelvo_support::Uuid& request_id);
  PollOutcome poll(const kelvo_support::Uuid& request_id, std::string_view poll_secret);

  // The grant of a token the registry holds: {"tokenId", "appName", "knowledge"}, or a code.
  std::expected<boost::json::object, std::string> set_knowledge(
      const kelvo_support::Uuid& token_id, KnowledgeMode mode,
      std::vector<kelvo_support::Uuid> collection_ids);
  // False while the grants failed to load or to be rewritten.
  bool knowledge_allows(const kelvo_support::Uuid& token_id,
                        const kelvo_support::Uuid& collection_id);

  // The registry part of the status view: rows, asks, usage and counters.
  boost::json::object view();

  std::optional<std::string> registry_error() const;
  // Why a token cannot be stored now, naming the file: the registry's load error, else why the
  // existing pepper cannot be used.
  std::optional<std::string> storage_error() const;
  // Why the pepper file that exists cannot be used; none when it is usable or not made yet.
  std::optional<std::string> pepper_error() const;
  std::optional<std::string> knowledge_error() const;

 private:
  enum class AskStatus : std::uint8_t { Pending, Approved, Denied };
  struct Ask {
    std::string app_name;
    std::vector<std::string> scopes;
    std::string poll_secret;
    std::string requested_at;
    std::optional<std::string> presented_key;
    std::string presented_hint;
    std::chrono::steady_clock::time_point created;
    kelvo_support::Uuid request_id;
    std::optional<kelvo_support::Uuid> presented_token_id;
    AskStatus status = AskStatus::Pending;
    std::string token;
    std::optional<kelvo_support::Uuid> token_id;
    std::chrono::steady_clock::time_point decided;
  };

  void load_registry();
  void load_knowledge();
  // With `writer_` and `lock` held: a token's grant goes with its row; a failed rewrite stops all
  // grants. The lock is let go while the file is written.
  void drop_knowledge(const kelvo_support::Uuid& token_id, std::unique_lock<std::mutex>& lock);
  std::optional<Unwritten> persist_knowledge(
      const std::map<kelvo_support::Uuid, KnowledgeRow>& grants) const;
  void expire_asks();
  std::optional<AskRefusal> spend_connect_token();
  std::optional<Unwritten> persist(const std::vector<AppTokenRow>& rows);
  std::string now_text() const;
  static void wipe(Ask& ask);

  AppsOptions options_;
  std::filesystem::path registry_path_;
  std::filesystem::path pepper_path_;
  std::filesystem::path knowledge_path_;
  // Two locks, so that no thread that serves connections waits on a disk. `writer_` is held by
  // each change of the registry's files (and each decision on an ask) from its first read of the
  // rows to their commit, across the writes; only the blocking pools take it, and none waits for
  // it past its patience ("app_state_unavailable"). `mutex_` guards the state in memory and is
  // never held across file work; rows and grants change only with both.
  kelvo_support::writer_lock::Gate writer_;
  mutable std::mutex mutex_;
  std::deque<Ask> asks_;
  std::vector<AppTokenRow> tokens_;
  // The token of a pickup (or of a presented key's approval) whose row is being stored: the
  // journal tracks it already, and its ask may be gone, so a snapshot counts it as handed out.
  // `writer_` lets one such change at a time be here.
  std::optional<kelvo_support::Uuid> landing_;
  std::optional<std::string> registry_error_;
  std::map<kelvo_support::Uuid, KnowledgeRow> knowledge_;
  std::optional<std::string> knowledge_error_;
  double connect_tokens_ = 8.0;
  std::optional<std::chrono::steady_clock::time_point> connect_refill_at_;
  std::map<kelvo_support::Uuid, std::string> last_used_;
  std::map<kelvo_support::Uuid, std::pair<std::uint64_t, std::string>> limited_;
  std::uint64_t limited_calls_ = 0;
  std::uint64_t refused_connects_ = 0;
  std::uint64_t evicted_pending_ = 0;
};

// The pepper: read, or read and made once when the file does not exist. Never replaced.
std::expected<std::vector<std::uint8_t>, std::string> load_pepper(const std::filesystem::path& path);
std::expected<std::vector<std::uint8_t>, Unwritten> load_or_generate_pepper(
    const std::filesystem::path& path);

// The registry's files: the record pretty-printed, written privately and renamed into place;
// `emit` hears of one whose directory could not be synced.
std::optional<Unwritten> write_indented_file(const std::filesystem::path& path,
                                             std::string_view compact, const Emit& emit = {});

// A change's refusal for a file left unwritten: busy ("app_state_unavailable", as for a writer
// still at work) when its time ran out first, which changed nothing, else `unwritable`.
std::string unwritten_code(const Unwritten& failed, std::string_view unwritable);

bool valid_app_name(std::string_view name);
bool valid_scopes(const std::vector<std::string>& scopes);

}  // namespace kelvo_agent::apps
