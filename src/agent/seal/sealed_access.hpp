#pragma once

// Who may use the sealed-file door, what it may list, and the short queue of fetches and stores
// it hands to the daemon. The switch and the grants never outlive a daemon run: load writes a
// switched-on or granted access file back to off and empty.

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/base/notifier.hpp"
#include "support/json_record.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::apps {
class AppsControl;
}  // namespace kelvo_agent::apps

namespace kelvo_agent::sealed_access {

using kelvo_support::Uuid;

inline constexpr std::string_view kAccessFile = "sealed-webdav-access.json";
inline constexpr std::string_view kCatalogFile = "sealed-webdav-catalog.json";
inline constexpr std::string_view kAccessSchema = "kelvo.sealed-webdav-access/1";
inline constexpr std::string_view kCatalogSchema = "kelvo.sealed-webdav-catalog/1";
inline constexpr std::uint64_t kAccessMaxBytes = 131072;
inline constexpr std::uint64_t kCatalogMaxBytes = 1048576;
inline constexpr std::size_t kCatalogMaxEntries = 2048;
inline constexpr std::size_t kQueueLimit = 2;

struct Grant {
  Uuid token_id;
  bool read = false;
  bool write = false;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Grant>("Grant", UnknownKeys::Refuse, required("tokenId", &Grant::token_id),
                         required("read", &Grant::read), required("write", &Grant::write));
  }
};

struct AccessFile {
  std::string schema_version{kAccessSchema};
  bool enabled = false;
  std::vector<Grant> grants;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<AccessFile>(
        "AccessFile", UnknownKeys::Refuse, required("schemaVersion", &AccessFile::schema_version),
        required("enabled", &AccessFile::enabled), required("grants", &AccessFile::grants));
  }
};

struct CatalogEntry {
  Uuid pool_id;
  Uuid file_id;
  std::string name;
  std::uint64_t size_bytes = 0;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<CatalogEntry>(
        "CatalogEntry", UnknownKeys::Refuse, required("poolId", &CatalogEntry::pool_id),
        required("fileId", &CatalogEntry::file_id), required("name", &CatalogEntry::name),
        required("sizeBytes", &CatalogEntry::size_bytes));
  }
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct CatalogFile {
  std::string schema_version{kCatalogSchema};
  std::vector<CatalogEntry> entries;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<CatalogFile>("CatalogFile", UnknownKeys::Refuse,
                               required("schemaVersion", &CatalogFile::schema_version),
                               required("entries", &CatalogFile::entries));
  }
};

// A get's plaintext; the buffer is wiped when released.
using Plaintext = kelvo_support::SecretBytes;
// A put answers the entry it stored under, a get the file's plaintext.
using SealedResult = std::variant<CatalogEntry, Plaintext>;
// The daemon's answer: a result, or a fixed code.
using SealedAnswer = std::variant<SealedResult, std::string>;

struct ReplyState;

// The daemon's end of a one-shot reply. Dropping it unsent closes the channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // False when the receiver gave up already; the answer is then dropped.
  bool send(SealedAnswer answer);

 private:
  void close();
  std::shared_ptr<ReplyState> state_;
};

// The door's end. `on_ready` runs once, on the sending thread, when an answer or the close
// arrives (at once when one is there already).
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();
  void on_ready(std::function<void()> ready);
  // The answer once it arrived; none while waiting or after the sender closed.
  std::optional<SealedAnswer> take();

 private:
  std::shared_ptr<ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

struct PutOperation {
  std::string name;
  kelvo_support::SecretBytes content;
};
struct GetOperation {
  Uuid file_id;
};

struct SealedRequest {
  std::variant<PutOperation, GetOperation> operation;
  Uuid pool_id;
  Uuid token_id;
  std::uint64_t generation = 0;
  ReplySender reply;
};

// The authority the door asks before a token may use it: none when granted, else the code.
std::optional<std::string> authorize_storage(control::ControlState& control, const Uuid& token_id);

bool safe_name(std::string_view name);

// PastDeadline: the caller's time ran out before the rename, and nothing was changed.
enum class WriteError { NoParent, Create, Write, Sync, Rename, PastDeadline };
std::string_view message(WriteError error);

// A durable private write over the target: mode 0600, file and directory synced. Done once the
// rename is: a failed directory sync after it is no failure.
std::expected<void, WriteError> write_atomic(const std::filesystem::path& target,
                                             std::string_view content);

class SealedAccess {
 public:
  static std::shared_ptr<SealedAccess> load(const std::filesystem::path& state_dir);

  bool enabled();
  std::expected<void, std::string> set_enabled(bool on);
  std::expected<void, std::string> set_grant(apps::AppsControl& apps, const Uuid& token_id,
                                             bool read, bool write);
  bool allowed_at(control::ControlState& control, const Uuid& token_id, bool write,
                  std::uint64_t generation);
  std::expected<std::vector<CatalogEntry>, std::string> catalog_entries(const Uuid& pool_id);
  std::expected<std::optional<CatalogEntry>, std::string> find_name(const Uuid& pool_id,
                                                                    std::string_view name);
  // None when queued; the same request handed back when two wait or the queue is unusable.
  std::optional<SealedRequest> submit(SealedRequest request);
  // The daemon's side: the oldest waiting request.
  std::optional<SealedRequest> take_request();
  // A stored file shows in the next listing: kept in memory and written to the catalogue file.
  // Blocking: not on an io thread.
  void record_stored(const CatalogEntry& entry);
  boost::json::object view(control::ControlState& control);
  void set_runtime_error(std::optional<std::string> code);
  // Wakes the door's lifecycle when the switch moves or its accept task ends, so a door that
  // is off or up waits for that instead of polling.
  kelvo_agent::Notifier& door_changed() { return door_changed_; }

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint16_t> port{0};

  SealedAccess(std::filesystem::path access_path, std::filesystem::path catalog_path);

 private:
  // `error` is the code refusals carry; `cause` names the file and what is wrong with it.
  struct AccessState {
    AccessFile file;
    std::optional<std::string> error;
    std::optional<std::string> cause;
  };
  struct CatalogState {
    CatalogFile file;
    std::optional<std::string> error;
  };
  std::optional<std::string> replace_access(AccessFile next);

  std::filesystem::path access_path_;
  std::filesystem::path catalog_path_;
  // Held by each write of the access or catalogue file from its read of the state to its commit;
  // never by a thread that serves the door, and never waited for past its patience. The state's
  // own mutexes are never held across a write.
  kelvo_support::writer_lock::Gate writer_;
  std::mutex access_mutex_;
  AccessState access_;
  std::mutex catalog_mutex_;
  CatalogState catalog_;
  std::mutex queue_mutex_;
  std::deque<SealedRequest> queue_;
  std::mutex runtime_mutex_;
  std::optional<std::string> runtime_error_;
  kelvo_agent::Notifier door_changed_;
};

}  // namespace kelvo_agent::sealed_access
