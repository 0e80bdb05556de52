#include "agent/apps/apps.hpp"

#include <algorithm>
#include <array>

#include "agent/base/durable_write.hpp"
#include "agent_core/app_tokens/app_tokens.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::apps {
namespace {

namespace bj = boost::json;
namespace pf = kelvo_support::private_file;
namespace tokens = kelvo_agent_core::app_tokens;
using kelvo_support::Uuid;

// Far above any registry a person could build, so only a runaway file is refused.
constexpr std::size_t kRegistryReadBound = 64U << 20U;
constexpr std::size_t kPepperReadBound = 4096;
constexpr double kBucketCapacity = 8.0;
constexpr double kRefillSeconds = 15.0;
constexpr auto kApprovedLife = std::chrono::seconds(300);
constexpr auto kAskLife = std::chrono::seconds(900);

struct RegistryFile {
  std::string schema_version;
  std::vector<AppTokenRow> tokens;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<RegistryFile>("AppTokenRegistryFile", UnknownKeys::Refuse,
                                required("schemaVersion", &RegistryFile::schema_version),
                                required("tokens", &RegistryFile::tokens));
  }
};

bj::array scopes_value(const std::vector<std::string>& scopes) {
  bj::array out;
  for (const auto& scope : scopes) out.emplace_back(scope);
  return out;
}

std::unexpected<std::string> refuse_ask(AskRefusal code) { return std::unexpected(code.text()); }

PollRefused refuse_pickup(PickupRefusal code) { return PollRefused{code.text()}; }

template <class Rep, class Period>
bool whole_seconds_at_least(std::chrono::duration<Rep, Period> elapsed, std::chrono::seconds life) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= life;
}

}  // namespace

bool valid_app_name(std::string_view name) {
  if (!kelvo_support::text::valid_utf8(name)) return false;
  const auto count = kelvo_support::text::scalar_count(name);
  if (count < 1 || count > 64) return false;
  std::size_t offset = 0;
  while (offset < name.size()) {
    const auto c = kelvo_support::text::decode_next(name, offset);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

bool valid_scopes(const std::vector<std::string>& scopes) {
  constexpr std::array<std::string_view, 4> kKnown = {"llm", "jobs", "tools", "storage"};
  if (scopes.empty() || scopes.size() > 4) return false;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (std::ranges::find(kKnown, scopes[i]) == kKnown.end()) return false;
    if (std::find(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(i), scopes[i]) !=
        scopes.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> load_pepper(
    const std::filesystem::path& path) {
  // Every message names the file: it reaches the owner's status and the app's refusal.
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(path.string() + ": " + std::string(why));
  };
  auto read = pf::read_guarded(path, kPepperReadBound);
  if (!read) return refuse(pf::describe(read.error()));
  const auto trimmed = kelvo_support::text::trim(*read);
  if (trimmed.size() % 2 != 0) return refuse("the app-token pepper is not hex");
  auto bytes = kelvo_support::hex::decode(trimmed);
  if (!bytes) return refuse("the app-token pepper is not hex");
  if (bytes->size() != tokens::kPepperSize) {
    return refuse("the app-token pepper has the wrong length");
  }
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, Unwritten> load_or_generate_pepper(
    const std::filesystem::path& path) {
  auto loaded = load_pepper(path);
  if (loaded) return std::move(*loaded);
  if (const auto there = kelvo_support::file_access::status(path);
      there || there.error().kind != pf::FileError::NotFound) {
    return std::unexpected(Unwritten{std::move(loaded.error())});
  }
  auto fresh = tokens::generate_app_token_pepper();
  if (!fresh) return std::unexpected(Unwritten{"randomness was unavailable"});
  const auto text = kelvo_support::hex::encode(*fresh) + "\n";
  if (auto made = pf::create_once(path, text); !made) {
    return std::unexpected(Unwritten{pf::describe(made.error()), pf::past_deadline(made.error())});
  }
  return std::vector<std::uint8_t>(fresh->begin(), fresh->end());
}

AppsControl::AppsControl(AppsOptions options)
    : options_(std::move(options)),
      registry_path_(options_.state_dir / kRegistryFile),
      pepper_path_(options_.state_dir / kPepperFile),
      knowledge_path_(options_.state_dir / kKnowledgeFile) {
  load_registry();
  load_knowledge();
}

void AppsControl::load_registry() {
  const auto unreadable = [&](const std::string& why) {
    return "the app-token registry is unreadable: " + registry_path_.string() + ": " + why;
  };
  auto read = pf::read_guarded(registry_path_, kRegistryReadBound);
  if (!read) {
    if (read.error().kind != pf::FileError::NotFound) {
      registry_error_ = unreadable(pf::describe(read.error()));
    }
    return;
  }
  auto parsed = kelvo_support::json::read<RegistryFile>(*read);
  if (!parsed) {
    registry_error_ = unreadable(parsed.error().message);
    return;
  }
  if (parsed->schema_version != kRegistrySchema) {
    registry_error_ =
        "the app-token registry uses an unsupported schema version: " + registry_path_.string();
    return;
  }
  for (const auto& row : parsed->tokens) {
    if (row.kind != "minted" && row.kind != "presented") {
      registry_error_ = unreadable("unknown kind \"" + row.kind + "\"");
      return;
    }
  }
  tokens_ = std::move(parsed->tokens);
}

std::string AppsControl::now_text() const { return options_.clock.utc().to_rfc3339(); }

std::optional<std::string> AppsControl::registry_error() const {
  std::lock_guard lock(mutex_);
  return registry_error_;
}

std::optional<std::string> AppsControl::storage_error() const {
  if (auto error = registry_error()) return error;
  return pepper_error();
}

std::optional<std::string> AppsControl::pepper_error() const {
  auto pepper = load_pepper(pepper_path_);
  if (pepper) {
    kelvo_support::wipe_bytes(*pepper);
    return std::nullopt;
  }
  // No pepper yet is no fault: the first approval makes one.
  if (const auto there = kelvo_support::file_access::status(pepper_path_);
      !there && there.error().kind == pf::FileError::NotFound) {
    return std::nullopt;
  }
  return std::move(pepper.error());
}

void AppsControl::wipe(Ask& ask) {
  if (ask.presented_key) {
    kelvo_support::wipe_string(*ask.presented_key);
    ask.presented_key.reset();
  }
  kelvo_support::wipe_string(ask.token);
  ask.token.clear();
}

void AppsControl::expire_asks() {
  const auto now = options_.clock.monotonic();
  for (auto it = asks_.begin(); it != asks_.end();) {
    const bool gone = it->status == AskStatus::Approved
                          ? whole_seconds_at_least(now - it->decided, kApprovedLife)
                          : whole_seconds_at_least(now - it->created, kAskLife);
    if (gone) {
      wipe(*it);
      it = asks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<AskRefusal> AppsControl::spend_connect_token() {
  const auto now = options_.clock.monotonic();
  // The bucket starts full, so the first ask needs no start instant.
  const std::chrono::duration<double> elapsed = now - connect_refill_at_.value_or(now);
  connect_tokens_ = std::min(kBucketCapacity, connect_tokens_ + elapsed.count() / kRefillSeconds);
  connect_refill_at_ = now;
  if (connect_tokens_ < 1.0) {
    ++refused_connects_;
    return AskRefusal("app_connect_rate_limited");
  }
  connect_tokens_ -= 1.0;
  expire_asks();
  if (asks_.size() >= kMaxAsks) {
    const auto oldest = std::ranges::find_if(
        asks_, [](const Ask& ask) { return ask.status != AskStatus::Approved; });
    if (oldest == asks_.end()) {
      ++refused_connects_;
      return AskRefusal("app_connect_busy");
    }
    wipe(*oldest);
    asks_.erase(oldest);
    ++evicted_pending_;
  }
  return std::nullopt;
}

std::optional<Unwritten> AppsControl::persist(const std::vector<AppTokenRow>& rows) {
  // A registry that failed to load is the owner's to repair; writing would erase it.
  if (registry_error_) return Unwritten{*registry_error_};
  RegistryFile file{std::string(kRegistrySchema), rows};
  return write_indented_file(registry_path_, kelvo_support::json::write(file), options_.emit);
}

std::optional<Unwritten> write_indented_file(const std::filesystem::path& path,
                                             std::string_view compact, const Emit& emit) {
  const auto text =
      kelvo_support::json::write_indented(kelvo_support::json::value_from_compact(compact), false);
  auto written = pf::write_atomic(path, text);
  if (!written) return Unwritten{pf::describe(written.error()), pf::past_deadline(written.error())};
  report_durability(emit, path, *written);
  return std::nullopt;
}

std::string unwritten_code(const Unwritten& failed, std::string_view unwritable) {
  return std::string(failed.ran_out ? "app_state_unavailable" : unwritable);
}

AppTokenState AppsControl::token_state(const Uuid& token_id) {
  std::lock_guard lock(mutex_);
  if (registry_error_) return TokenUnavailable{};
  for (const auto& row : tokens_) {
    if (row.token_id != token_id) continue;
    if (row.revoked) return TokenRevoked{};
    return TokenActive{row.scopes};
  }
  return TokenAbsent{};
}

std::optional<std::pair<std::vector<Uuid>, std::vector<Uuid>>> AppsControl::token_snapshot() {
  std::lock_guard lock(mutex_);
  if (registry_error_) return std::nullopt;
  expire_asks();
  std::vector<Uuid> live;
  for (const auto& row : tokens_) {
    if (!row.revoked) live.push_back(row.token_id);
  }
  std::vector<Uuid> asked;
  for (const auto& ask : asks_) {
    if (ask.token_id) asked.push_back(*ask.token_id);
    if (ask.presented_token_id) asked.push_back(*ask.presented_token_id);
  }
  if (landing_) asked.push_back(*landing_);
  std::ranges::sort(live);
  std::ranges::sort(asked);
  return std::pair{std::move(live), std::move(asked)};
}

std::expected<AuthedApp, std::string> AppsControl::authenticate(std::string_view token) {
  const auto parsed = tokens::parse_app_token(token);
  if (!parsed) return std::unexpected("app_token_invalid");
  const auto pepper = load_pepper(pepper_path_);
  if (!pepper) return std::unexpected("app_token_invalid");
  std::lock_guard lock(mutex_);
  for (const auto& row : tokens_) {
    if (row.token_id != parsed->token_id) continue;
    const tokens::Pepper key(pepper->data(), tokens::kPepperSize);
    if (!tokens::app_token_mac_matches(key, parsed->secret, row.mac_hex)) break;
    last_used_[row.token_id] = now_text();
    return AuthedApp{row.token_id, row.app_name, row.scopes};
  }
  return std::unexpected("app_token_invalid");
}

std::expected<AuthedApp, std::string> AppsControl::authenticate_presented(std::string_view key) {
  const auto pepper = load_pepper(pepper_path_);
  if (!pepper) return std::unexpected("app_token_invalid");
  const auto mac = tokens::presented_key_mac(tokens::Pepper(pepper->data(), tokens::kPepperSize), key);
  std::lock_guard lock(mutex_);
  for (const auto& row : tokens_) {
    if (row.kind != "presented" || !tokens::secrets_match(mac, row.mac_hex)) continue;
    if (row.revoked) return std::unexpected("app_presented_key_revoked");
    last_used_[row.token_id] = now_text();
    return AuthedApp{row.token_id, row.app_name, row.scopes};
  }
  return std::unexpected("app_token_invalid");
}

void AppsControl::note_limited(const Uuid& token_id) {
  std::lock_guard lock(mutex_);
  if (std::ranges::none_of(tokens_, [&](const AppTokenRow& row) { return row.token_id == token_id; })) {
    return;
  }
  auto& entry = limited_[token_id];
  entry.first += 1;
  entry.second = now_text();
  ++limited_calls_;
}

std::optional<std::string> AppsControl::app_name(const Uuid& token_id) {
  std::lock_guard lock(mutex_);
  for (const auto& row : tokens_) {
    if (row.token_id == token_id && !row.revoked) return row.app_name;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> AppsControl::revoke(const Uuid& token_id) {
  const auto write = writer_.enter();
  if (!write) return std::unexpected("app_state_unavailable");
  std::unique_lock lock(mutex_);
  const auto found =
      std::ranges::find_if(tokens_, [&](const AppTokenRow& row) { return row.token_id == token_id; });
  if (found != tokens_.end()) {
    if (found->kind == "presented" && found->revoked) return std::unexpected("app_token_unknown");
    auto candidate = tokens_;
    const auto index = static_cast<std::ptrdiff_t>(found - tokens_.begin());
    const bool minted = found->kind == "minted";
    if (minted) {
      candidate.erase(candidate.begin() + index);
    } else {
      candidate[static_cast<std::size_t>(index)].revoked = true;
    }
    auto name = found->app_name;
    lock.unlock();
    if (auto failed = persist(candidate)) {
      return std::unexpected(unwritten_code(*failed, "app_registry_unwritable"));
    }
    lock.lock();
    tokens_ = std::move(candidate);
    last_used_.erase(token_id);
    limited_.erase(token_id);
    // A revoked presented key keeps its grant until the owner forgets it.
    if (minted) drop_knowledge(token_id, lock);
    return name;
  }
  for (auto& ask : asks_) {
    const bool holds = (ask.status == AskStatus::Pending && ask.presented_token_id == token_id) ||
                       (ask.status == AskStatus::Approved && ask.token_id == token_id);
    if (!holds) continue;
    wipe(ask);
    ask.presented_token_id.reset();
    ask.token_id.reset();
    ask.status = AskStatus::Denied;
    return ask.app_name;
  }
  return std::unexpected("app_token_unknown");
}

std::expected<AppTokenRow, std::string> AppsControl::forget(const Uuid& token_id) {
  const auto write = writer_.enter();
  if (!write) return std::unexpected("app_state_unavailable");
  std::unique_lock lock(mutex_);
  const auto found =
      std::ranges::find_if(tokens_, [&](const AppTokenRow& row) { return row.token_id == token_id; });
  if (found == tokens_.end()) return std::unexpected("app_token_unknown");
  if (found->kind != "presented" || !found->revoked) {
    return std::unexpected("app_forget_only_revoked_presented");
  }
  auto candidate = tokens_;
  candidate.erase(candidate.begin() + (found - tokens_.begin()));
  auto removed = *found;
  lock.unlock();
  if (auto failed = persist(candidate)) {
    return std::unexpected(unwritten_code(*failed, "app_registry_unwritable"));
  }
  lock.lock();
  tokens_ = std::move(candidate);
  drop_knowledge(token_id, lock);
  return removed;
}

std::expected<ConnectTicket, std::string> AppsControl::create_ask(
    std::string_view app_name, const std::vector<std::string>& scopes) {
  if (!valid_app_name(app_name)) return refuse_ask("app_name_invalid");
  if (!valid_scopes(scopes)) return refuse_ask("app_scopes_invalid");
  std::lock_guard lock(mutex_);
  if (auto refused = spend_connect_token()) return refuse_ask(*refused);
  auto secret = tokens::mint_secret_43();
  if (!secret) return refuse_ask("app_randomness_unavailable");
  Ask ask;
  ask.app_name = std::string(app_name);
  ask.scopes = scopes;
  ask.poll_secret = *secret;
  ask.requested_at = now_text();
  ask.created = options_.clock.monotonic();
  ask.request_id = Uuid::generate_v4();
  asks_.push_back(ask);
  return ConnectTicket{ask.request_id, std::move(*secret)};
}

std::expected<void, std::string> AppsControl::create_presented_ask(std::string_view app_name,
                                                                   std::string_view key,
                                                                   std::string_view hint) {
  if (!valid_app_name(app_name)) return refuse_ask("app_name_invalid");
  std::lock_guard lock(mutex_);
  expire_asks();
  for (const auto& ask : asks_) {
    if (ask.presented_key && tokens::secrets_match(*ask.presented_key, key)) return {};
  }
  if (auto refused = spend_connect_token()) return refuse_ask(*refused);
  auto secret = tokens::mint_secret_43();
  if (!secret) return refuse_ask("app_randomness_unavailable");
  Ask ask;
  ask.app_name = std::string(app_name);
  ask.scopes = {"llm"};
  ask.poll_secret = std::move(*secret);
  ask.requested_at = now_text();
  ask.presented_key = std::string(key);
  ask.presented_hint = std::string(hint);
  ask.created = options_.clock.monotonic();
  ask.request_id = Uuid::generate_v4();
  asks_.push_back(std::move(ask));
  return {};
}

std::optional<std::string> AppsControl::presented_ask_state(std::string_view key) {
  std::lock_guard lock(mutex_);
  expire_asks();
  for (const auto& ask : asks_) {
    if (!ask.presented_key || !tokens::secrets_match(*ask.presented_key, key)) continue;
    return ask.status == AskStatus::Denied ? "denied" : "pending";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> AppsControl::deny(const Uuid& request_id) {
  // A decision waits for an approval or a pickup being written, so it never lands in between.
  const auto write = writer_.enter();
  if (!write) return std::unexpected("app_state_unavailable");
  std::lock_guard lock(mutex_);
  expire_asks();
  for (auto& ask : asks_) {
    if (ask.request_id != request_id) continue;
    if (ask.status != AskStatus::Pending) return std::unexpected("app_request_already_decided");
    ask.status = AskStatus::Denied;
    return ask.app_name;
  }
  return std::unexpected("app_request_unknown");
}

std::expected<Approved, std::string> AppsControl::approve(const Uuid& request_id) {
  const auto write = writer_.enter();
  if (!write) return std::unexpected("app_state_unavailable");
  std::unique_lock lock(mutex_);
  const auto pending = [&]() -> std::expected<std::deque<Ask>::iterator, std::string> {
    expire_asks();
    const auto found =
        std::ranges::find_if(asks_, [&](const Ask& ask) { return ask.request_id == request_id; });
    if (found == asks_.end()) return std::unexpected("app_request_unknown");
    if (found->status != AskStatus::Pending) return std::unexpected("app_request_already_decided");
    return found;
  };
  auto found = pending();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!(*found)->presented_key) {
    // The pickup stores the token under the pepper in the registry; when either cannot be
    // taken, no token is handed out that every pickup would then refuse.
    if (registry_error_) return std::unexpected("app_registry_unwritable");
    lock.unlock();
    auto pepper = load_or_generate_pepper(pepper_path_);
    if (!pepper) return std::unexpected(unwritten_code(pepper.error(), "app_registry_unwritable"));
    kelvo_support::wipe_bytes(*pepper);
    auto minted = tokens::mint_app_token();
    if (!minted) return std::unexpected("app_randomness_unavailable");
    lock.lock();
    // A new ask may have pushed this one out meanwhile.
    found = pending();
    if (!found) return std::unexpected(std::move(found.error()));
    auto& ask = **found;
    ask.status = AskStatus::Approved;
    ask.token = std::move(minted->text);
    ask.token_id = minted->token_id;
    ask.decided = options_.clock.monotonic();
    return Approved{minted->token_id, ask.app_name};
  }
  if (!(*found)->presented_token_id) (*found)->presented_token_id = Uuid::generate_v4();
  const auto token_id = *(*found)->presented_token_id;
  const std::string app_name = (*found)->app_name;
  AppTokenRow row{.token_id = token_id,
                  .app_name = app_name,
                  .scopes = (*found)->scopes,
                  .created_at = now_text(),
                  .mac_hex = {},
                  .kind = "presented",
                  .revoked = false};
  std::string key = *(*found)->presented_key;
  // A new ask may push this one out before the row is stored; the token still counts as handed
  // out meanwhile.
  landing_ = token_id;
  // The journal and the files are written without the lock the io threads read under.
  lock.unlock();
  const auto refuse = [&](std::string code) -> std::expected<Approved, std::string> {
    kelvo_support::wipe_string(key);
    if (!lock.owns_lock()) lock.lock();
    landing_.reset();
    return std::unexpected(std::move(code));
  };
  if (options_.track_token) {
    if (auto refused = options_.track_token(token_id)) return refuse(std::move(*refused));
  }
  if (registry_error_) return refuse("app_registry_unwritable");
  const auto pepper = load_or_generate_pepper(pepper_path_);
  if (!pepper) return refuse(unwritten_code(pepper.error(), "app_registry_unwritable"));
  row.mac_hex = tokens::presented_key_mac(tokens::Pepper(pepper->data(), tokens::kPepperSize), key);
  kelvo_support::wipe_string(key);
  // The rows change only under `writer_`, which this approval holds.
  auto candidate = tokens_;
  candidate.push_back(std::move(row));
  if (auto failed = persist(candidate)) {
    return refuse(unwritten_code(*failed, "app_registry_unwritable"));
  }
  lock.lock();
  tokens_ = std::move(candidate);
  landing_.reset();
  // The owner's approval stands once its row is stored, even if a new ask pushed this one out.
  const auto settled =
      std::ranges::find_if(asks_, [&](const Ask& ask) { return ask.request_id == request_id; });
  if (settled != asks_.end()) {
    wipe(*settled);
    asks_.erase(settled);
  }
  return Approved{token_id, app_name};
}

PollOutcome AppsControl::poll(const Uuid& request_id, std::string_view poll_secret) {
  const auto write = writer_.enter();
  if (!write) return refuse_pickup("app_state_unavailable");
  std::unique_lock lock(mutex_);
  const auto find_ask = [&] {
    expire_asks();
    return std::ranges::find_if(asks_,
                                [&](const Ask& ask) { return ask.request_id == request_id; });
  };
  auto found = find_ask();
  if (found == asks_.end() || !tokens::secrets_match(found->poll_secret, poll_secret)) {
    return refuse_pickup("app_poll_refused");
  }
  if (found->status == AskStatus::Pending) return PollPending{};
  if (found->status == AskStatus::Denied) return PollDenied{};
  const auto token_id = *found->token_id;
  if (options_.track_token) {
    // The journal's commit is a write: not under the lock the io threads read under.
    lock.unlock();
    auto refused = options_.track_token(token_id);
    lock.lock();
    if (refused) return PollRefused{std::move(*refused)};
    // Only a decision or a pickup could change it, and each waits for this one; an approved ask
    // may still have expired.
    found = find_ask();
    if (found == asks_.end() || found->status != AskStatus::Approved ||
        found->token_id != token_id) {
      return refuse_pickup("app_poll_refused");
    }
  }
  auto position = static_cast<std::size_t>(found - asks_.begin());
  Ask ask = std::move(*found);
  asks_.erase(found);
  const auto parsed = tokens::parse_app_token(ask.token);
  if (!parsed) {
    wipe(ask);
    return refuse_pickup("app_poll_refused");
  }
  landing_ = token_id;
  const auto put_back = [&](Unwritten failed) -> PollOutcome {
    if (!lock.owns_lock()) lock.lock();
    landing_.reset();
    ask.decided = options_.clock.monotonic();
    position = std::min(position, asks_.size());
    asks_.insert(asks_.begin() + static_cast<std::ptrdiff_t>(position), std::move(ask));
    return PollFailed{std::move(failed.text), failed.ran_out};
  };
  // A registry that failed to load is never overwritten; the app hears why.
  if (registry_error_) return put_back(Unwritten{*registry_error_});
  lock.unlock();
  auto pepper = load_or_generate_pepper(pepper_path_);
  if (!pepper) return put_back(std::move(pepper.error()));
  // The rows change only under `writer_`, which this pickup holds.
  auto candidate = tokens_;
  candidate.push_back(AppTokenRow{
      .token_id = token_id,
      .app_name = ask.app_name,
      .scopes = ask.scopes,
      .created_at = now_text(),
      .mac_hex = tokens::app_token_mac(tokens::Pepper(pepper->data(), tokens::kPepperSize),
                                       parsed->secret),
      .kind = "minted",
      .revoked = false});
  if (auto failed = persist(candidate)) return put_back(std::move(*failed));
  lock.lock();
  tokens_ = std::move(candidate);
  landing_.reset();
  return PollDelivered{ask.app_name, std::move(ask.token), token_id};
}

bj::object AppsControl::view() {
  // The pepper is read before the lock: a slow file never holds up a reader of the registry.
  const auto unusable_pepper = pepper_error();
  std::lock_guard lock(mutex_);
  expire_asks();
  const auto registry_error = registry_error_ ? registry_error_ : unusable_pepper;
  const auto text_or_null = [](const auto* found) -> bj::value {
    return found != nullptr ? bj::value(*found) : bj::value(nullptr);
  };
  bj::array pending;
  for (const auto& ask : asks_) {
    const char* state = ask.status == AskStatus::Pending    ? "pending"
                        : ask.status == AskStatus::Approved ? "approved-awaiting-pickup"
                                                            : "denied";
    const bool presented = ask.presented_key.has_value() || !ask.presented_hint.empty();
    pending.push_back(bj::object{
        {"requestId", ask.request_id.to_string()},
        {"appName", ask.app_name},
        {"appNameVerified", false},
        {"scopes", scopes_value(ask.scopes)},
        {"requestedAt", ask.requested_at},
        {"kind", presented ? "presented" : "minted"},
        {"keyHint", presented ? bj::value(ask.presented_hint) : bj::value(nullptr)},
        {"state", state}});
  }
  bj::array connected;
  for (const auto& row : tokens_) {
    const auto used = last_used_.find(row.token_id);
    const auto limited = limited_.find(row.token_id);
    const bool was_limited = limited != limited_.end();
    const auto grant = knowledge_.find(row.token_id);
    connected.push_back(bj::object{
        {"tokenId", row.token_id.to_string()},
        {"appName", row.app_name},
        {"appNameVerified", false},
        {"scopes", scopes_value(row.scopes)},
        {"createdAt", row.created_at},
        {"lastUsedAt", text_or_null(used != last_used_.end() ? &used->second : nullptr)},
        {"limitedCalls", was_limited ? limited->second.first : 0U},
        {"lastLimitedAt", text_or_null(was_limited ? &limited->second.second : nullptr)},
        {"kind", row.kind},
        {"revoked", row.revoked},
        {"knowledge", knowledge_view(grant == knowledge_.end() ? nullptr : &grant->second)}});
  }
  return bj::object{
      {"pending", std::move(pending)},
      {"connected", std::move(connected)},
      {"registryError", text_or_null(registry_error ? &*registry_error : nullptr)},
      {"knowledgeError", text_or_null(knowledge_error_ ? &*knowledge_error_ : nullptr)},
      {"stats", bj::object{{"refusedConnects", refused_connects_},
                           {"evictedPending", evicted_pending_},
                           {"limitedCalls", limited_calls_}}}};
}

}  // namespace kelvo_agent::apps
