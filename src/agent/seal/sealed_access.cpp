#include "agent/seal/sealed_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "support/file_access.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::sealed_access {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Why a file could not be taken: none when it is missing, else its path and the reason.
struct FileRead {
  std::optional<std::string> cause;
};

// Opened once without blocking, so a FIFO at the path is refused instead of stalling the door.
// A link is followed: the catalogue is put in place by another program, which may link it.
std::expected<std::string, FileRead> read_bounded_file(const fs::path& path,
                                                       std::uint64_t max_bytes) {
  namespace file_access = kelvo_support::file_access;
  auto text = file_access::read_file(
      path, {.max_bytes = static_cast<std::size_t>(max_bytes), .links = file_access::Links::Follow});
  if (text) return std::move(*text);
  if (text.error().kind == file_access::FileError::NotFound) return std::unexpected(FileRead{});
  return std::unexpected(FileRead{path.string() + ": " + file_access::describe(text.error())});
}

bool access_file_sound(const AccessFile& file) {
  if (file.schema_version != kAccessSchema) return false;
  std::set<Uuid> seen;
  return std::ranges::all_of(
      file.grants, [&](const Grant& grant) { return seen.insert(grant.token_id).second; });
}

bool catalog_file_sound(const CatalogFile& file) {
  if (file.schema_version != kCatalogSchema) return false;
  if (file.entries.size() > kCatalogMaxEntries) return false;
  std::set<std::pair<Uuid, Uuid>> ids;
  std::set<std::pair<Uuid, std::string>> names;
  for (const auto& entry : file.entries) {
    if (!ids.emplace(entry.pool_id, entry.file_id).second) return false;
    if (!safe_name(entry.name)) return false;
    if (!names.emplace(entry.pool_id, entry.name).second) return false;
  }
  return true;
}

std::string record_text(const auto& record) { return kelvo_support::json::write(record) + "\n"; }

bool reserved_stem(std::string_view name) {
  const auto dot = name.find('.');
  std::string stem(name.substr(0, dot));
  if (stem.empty()) return false;
  for (auto& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN",    "AUX",
                                                      "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kFixed, stem) != kFixed.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

struct ReplyState {
  std::mutex mutex;
  std::optional<SealedAnswer> answer;
  bool sender_done = false;
  bool receiver_gone = false;
  std::function<void()> ready;
};

namespace {
void signal_reply(ReplyState& state, std::unique_lock<std::mutex>& lock) {
  auto ready = std::move(state.ready);
  state.ready = nullptr;
  lock.unlock();
  if (ready) ready();
}
}  // namespace

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  if (state->sender_done) return;
  state->sender_done = true;
  signal_reply(*state, lock);
}

bool ReplySender::send(SealedAnswer answer) {
  if (!state_) return false;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  state->sender_done = true;
  if (state->receiver_gone) return false;
  state->answer = std::move(answer);
  signal_reply(*state, lock);
  return true;
}

ReplyReceiver::~ReplyReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->ready = nullptr;
  state_->answer.reset();
}

void ReplyReceiver::on_ready(std::function<void()> ready) {
  std::unique_lock lock(state_->mutex);
  if (state_->sender_done) {
    lock.unlock();
    ready();
    return;
  }
  state_->ready = std::move(ready);
}

std::optional<SealedAnswer> ReplyReceiver::take() {
  std::lock_guard lock(state_->mutex);
  auto answer = std::move(state_->answer);
  state_->answer.reset();
  return answer;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto state = std::make_shared<ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

std::optional<std::string> authorize_storage(control::ControlState& control, const Uuid& token_id) {
  return control.admit_app(token_id, "storage");
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  if (reserved_stem(name)) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (!kelvo_support::text::valid_utf8(name)) return false;
  std::size_t offset = 0;
  while (offset < name.size()) {
    const auto c = kelvo_support::text::decode_next(name, offset);
    if (!c) return false;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
    if (*c < 0x80 &&
        std::string_view("\"*/:<>?\\|").find(static_cast<char>(*c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view message(WriteError error) {
  switch (error) {
    case WriteError::NoParent:
      return "the target has no parent directory";
    case WriteError::Create:
      return "the temporary file could not be created";
    case WriteError::Write:
      return "the temporary file could not be written";
    case WriteError::Sync:
      return "the temporary file could not be flushed";
    case WriteError::Rename:
      return "the temporary file could not be renamed over the target";
    case WriteError::PastDeadline:
      return kelvo_support::private_file::message(
          kelvo_support::private_file::FileError::PastDeadline);
  }
  return "the file could not be written";
}

std::expected<void, WriteError> write_atomic(const fs::path& target, std::string_view content) {
  const auto parent = target.parent_path();
  if (parent.empty()) return std::unexpected(WriteError::NoParent);
  namespace private_file = kelvo_support::private_file;
  // A directory sync that fails after the rename changes nothing: the new file is the state.
  auto written = private_file::write_durable(target, content, {.directory_may_be_link = true});
  if (written) return {};
  switch (written.error().step) {
    case private_file::WriteStep::Directory:
    case private_file::WriteStep::Create:
      return std::unexpected(WriteError::Create);
    case private_file::WriteStep::Write:
      return std::unexpected(WriteError::Write);
    case private_file::WriteStep::SyncFile:
    case private_file::WriteStep::Check:
      return std::unexpected(WriteError::Sync);
    case private_file::WriteStep::Move:
      return std::unexpected(WriteError::Rename);
    case private_file::WriteStep::Deadline:
      return std::unexpected(WriteError::PastDeadline);
  }
  return std::unexpected(WriteError::Write);
}

SealedAccess::SealedAccess(fs::path access_path, fs::path catalog_path)
    : access_path_(std::move(access_path)), catalog_path_(std::move(catalog_path)) {}

std::shared_ptr<SealedAccess> SealedAccess::load(const fs::path& state_dir) {
  auto access = std::make_shared<SealedAccess>(state_dir / kAccessFile, state_dir / kCatalogFile);
  const auto refuse = [](AccessState& state, std::string code, std::string cause) {
    state.error = std::move(code);
    state.cause = std::move(cause);
  };
  const std::string access_name = access->access_path_.string();
  if (auto text = read_bounded_file(access->access_path_, kAccessMaxBytes)) {
    auto parsed = kelvo_support::json::read<AccessFile>(*text);
    if (!parsed) {
      refuse(access->access_, "storage_access_unreadable",
             access_name + ": " + parsed.error().to_string());
    } else if (!access_file_sound(*parsed)) {
      refuse(access->access_, "storage_access_unreadable",
             access_name + ": not a " + std::string(kAccessSchema) +
                 " record with one grant per token");
    } else if (parsed->enabled || !parsed->grants.empty()) {
      if (auto reset = write_atomic(access->access_path_, record_text(AccessFile{})); !reset) {
        refuse(access->access_, "storage_access_reset_failed",
               access_name + ": " + std::string(message(reset.error())));
      }
    }
  } else if (text.error().cause) {
    refuse(access->access_, "storage_access_unreadable", *text.error().cause);
  }
  if (auto text = read_bounded_file(access->catalog_path_, kCatalogMaxBytes)) {
    auto parsed = kelvo_support::json::read<CatalogFile>(*text);
    if (!parsed || !catalog_file_sound(*parsed)) {
      access->catalog_.error = "storage_catalog_unreadable";
    } else {
      access->catalog_.file = std::move(*parsed);
    }
  } else if (text.error().cause) {
    access->catalog_.error = "storage_catalog_unreadable";
  }
  return access;
}

bool SealedAccess::enabled() {
  std::lock_guard lock(access_mutex_);
  return !access_.error && access_.file.enabled;
}

// File first, then memory, then the generation: a request begun before the change fails its
// last check. With `writer_` held, and `access_mutex_` let go across the write, so the door's
// checks never wait on the disk.
std::optional<std::string> SealedAccess::replace_access(AccessFile next) {
  if (auto written = write_atomic(access_path_, record_text(next)); !written) {
    // Busy, as behind a writer still at work: the file is as it was.
    if (written.error() == WriteError::PastDeadline) return "storage_state_unavailable";
    return "storage_access_write_failed";
  }
  {
    std::lock_guard lock(access_mutex_);
    access_.file = std::move(next);
  }
  generation.fetch_add(1);
  return std::nullopt;
}

std::expected<void, std::string> SealedAccess::set_enabled(bool on) {
  const auto write = writer_.enter();
  if (!write) return std::unexpected("storage_state_unavailable");
  AccessFile next;
  {
    std::lock_guard lock(access_mutex_);
    if (access_.error) return std::unexpected("storage_access_unreadable");
    next.enabled = on;
    if (on) next.grants = access_.file.grants;
  }
  if (auto refused = replace_access(std::move(next))) return std::unexpected(*refused);
  door_changed_.notify_one();
  return {};
}

std::expected<void, std::string> SealedAccess::set_grant(apps::AppsControl& apps,
                                                         const Uuid& token_id, bool read,
                                                         bool write) {
  // Withdrawing every right needs no live token, so a revoked token's grant can be cleared.
  if (read || write) {
    const auto token = apps.token_state(token_id);
    const auto* live = std::get_if<apps::TokenActive>(&token);
    if (live == nullptr || std::ranges::find(live->scopes, "storage") == live->scopes.end()) {
      return std::unexpected("app_token_unknown");
    }
  }
  const auto writing = writer_.enter();
  if (!writing) return std::unexpected("storage_state_unavailable");
  AccessFile next;
  {
    std::lock_guard lock(access_mutex_);
    if (access_.error) return std::unexpected("storage_access_unreadable");
    next = access_.file;
  }
  std::erase_if(next.grants, [&](const Grant& grant) { return grant.token_id == token_id; });
  if (read || write) next.grants.push_back(Grant{token_id, read, write});
  if (auto refused = replace_access(std::move(next))) return std::unexpected(*refused);
  return {};
}

bool SealedAccess::allowed_at(control::ControlState& control, const Uuid& token_id, bool write,
                              std::uint64_t at_generation) {
  if (generation.load() != at_generation) return false;
  if (authorize_storage(control, token_id)) return false;
  const auto token = control.apps().token_state(token_id);
  const auto* live = std::get_if<apps::TokenActive>(&token);
  if (live == nullptr || std::ranges::find(live->scopes, "storage") == live->scopes.end()) {
    return false;
  }
  {
    std::lock_guard lock(access_mutex_);
    if (access_.error || !access_.file.enabled) return false;
    const auto grant = std::ranges::find_if(access_.file.grants,
                                            [&](const Grant& g) { return g.token_id == token_id; });
    if (grant == access_.file.grants.end()) return false;
    if (write ? !grant->write : !grant->read) return false;
  }
  if (authorize_storage(control, token_id)) return false;
  return generation.load() == at_generation;
}

std::expected<std::vector<CatalogEntry>, std::string> SealedAccess::catalog_entries(
    const Uuid& pool_id) {
  std::lock_guard lock(catalog_mutex_);
  if (catalog_.error) return std::unexpected(*catalog_.error);
  std::vector<CatalogEntry> entries;
  for (const auto& entry : catalog_.file.entries) {
    if (entry.pool_id == pool_id) entries.push_back(entry);
  }
  return entries;
}

std::expected<std::optional<CatalogEntry>, std::string> SealedAccess::find_name(
    const Uuid& pool_id, std::string_view name) {
  auto entries = catalog_entries(pool_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const auto found =
      std::ranges::find_if(*entries, [&](const CatalogEntry& e) { return e.name == name; });
  if (found == entries->end()) return std::optional<CatalogEntry>();
  return std::optional<CatalogEntry>(*found);
}

std::optional<SealedRequest> SealedAccess::submit(SealedRequest request) {
  std::lock_guard lock(queue_mutex_);
  if (queue_.size() >= kQueueLimit) return request;
  queue_.push_back(std::move(request));
  return std::nullopt;
}

std::optional<SealedRequest> SealedAccess::take_request() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  auto request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

// An entry that would break the catalogue's rules stays out of it; the file was stored anyway.
void SealedAccess::record_stored(const CatalogEntry& entry) {
  // Behind a write the disk holds up, the entry is listed and not written, as after a failed
  // write.
  const auto write = writer_.enter();
  CatalogFile file;
  {
    std::lock_guard lock(catalog_mutex_);
    if (catalog_.error || !safe_name(entry.name)) return;
    auto& entries = catalog_.file.entries;
    if (entries.size() >= kCatalogMaxEntries) return;
    const bool taken = std::ranges::any_of(entries, [&](const CatalogEntry& e) {
      return e.pool_id == entry.pool_id && (e.file_id == entry.file_id || e.name == entry.name);
    });
    if (taken) return;
    entries.push_back(entry);
    file = catalog_.file;
  }
  // A failed write only costs the entry at the next start; the listing already shows it. The
  // catalogue is written only under `writer_`, so no older copy is written over a newer one.
  if (write) (void)write_atomic(catalog_path_, record_text(file));
}

bj::object SealedAccess::view(control::ControlState& control) {
  std::lock_guard lock(access_mutex_);
  bj::object view;
  const bool on = !access_.error && access_.file.enabled;
  const auto door_port = port.load();
  view["connectionUrl"] = on && door_port != 0
                              ? bj::value("http://127.0.0.1:" + std::to_string(door_port) + "/")
                              : bj::value(nullptr);
  view["enabled"] = on;
  {
    std::lock_guard runtime(runtime_mutex_);
    if (access_.error) {
      view["error"] = *access_.error;
      // Which file, and why, beside the code: the owner can mend or remove it.
      if (access_.cause) view["errorCause"] = *access_.cause;
    } else if (runtime_error_) {
      view["error"] = *runtime_error_;
    } else {
      view["error"] = nullptr;
    }
  }
  bj::array grants;
  for (const auto& grant : access_.file.grants) {
    if (authorize_storage(control, grant.token_id)) continue;
    grants.push_back(bj::object{
        {"read", grant.read}, {"tokenId", grant.token_id.to_string()}, {"write", grant.write}});
  }
  view["grants"] = std::move(grants);
  return view;
}

void SealedAccess::set_runtime_error(std::optional<std::string> code) {
  std::lock_guard lock(runtime_mutex_);
  runtime_error_ = std::move(code);
}

}  // namespace kelvo_agent::sealed_access
