#pragma once

// Provider keys in memory, the key-store interface with this host's store (which keeps
// nothing), and the crews stage directory from which the local app hands keys over in private
// files that are removed as they are read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_core/protocol/provider_records.hpp"
#include "support/environment.hpp"
#include "support/file_access.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::provider_keys {

enum class StageError : std::uint8_t;
class ProviderKey;
std::expected<ProviderKey, StageError> take_checked_key(
    const std::filesystem::path& path, const kelvo_support::file_access::Status& checked);

// The bytes of one key in a buffer of its own; the whole buffer, spare room included, is
// zeroed before it is freed.
class ProviderKey {
 public:
  // Takes `storage` of `capacity` bytes, of which the first `length` are the key.
  ProviderKey(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity, std::size_t length);
  static ProviderKey copy_of(std::string_view bytes);
  ProviderKey(ProviderKey&& other) noexcept;
  ProviderKey& operator=(ProviderKey&& other) noexcept;
  ProviderKey(const ProviderKey&) = delete;
  ProviderKey& operator=(const ProviderKey&) = delete;
  ~ProviderKey() { wipe(); }

  std::span<const std::uint8_t> bytes() const { return {storage_.get(), length_}; }
  std::string_view text() const;
  // The whole buffer, spare room included.
  std::span<const std::uint8_t> storage() const { return {storage_.get(), capacity_}; }
  // Zeroes the whole buffer and empties the key; the buffer stays allocated until drop.
  void wipe() noexcept;

 private:
  friend std::expected<ProviderKey, StageError> take_checked_key(
      const std::filesystem::path&, const kelvo_support::file_access::Status&);
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

enum class KeyItem : std::uint8_t { Key = 0, AdminKey = 1 };

class KeyCustodyError {
 public:
  enum class Kind { Unavailable, Missing, Failed };

  static KeyCustodyError unavailable() { return KeyCustodyError(Kind::Unavailable, {}); }
  static KeyCustodyError missing() { return KeyCustodyError(Kind::Missing, {}); }
  // `cause` is a fixed text chosen by the step that failed.
  static KeyCustodyError failed(std::string cause) {
    return KeyCustodyError(Kind::Failed, std::move(cause));
  }
  static KeyCustodyError task_ended() { return failed("the key store's task ended"); }

  Kind kind() const { return kind_; }
  std::string cause() const;

  friend bool operator==(const KeyCustodyError&, const KeyCustodyError&) = default;

 private:
  KeyCustodyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A credential store for provider keys. Every operation may block: callers run it on the
// blocking pool.
class ProviderKeyStore {
 public:
  virtual ~ProviderKeyStore() = default;
  virtual std::expected<kelvo_agent_core::protocol::ProviderStoreKind, KeyCustodyError> kind()
      const = 0;
  virtual std::expected<void, KeyCustodyError> create(KeyItem item,
                                                      const kelvo_support::Uuid& connection_id,
                                                      const ProviderKey& key) = 0;
  virtual std::expected<ProviderKey, KeyCustodyError> load(
      KeyItem item, const kelvo_support::Uuid& connection_id) = 0;
  // The store's delete.
  virtual std::expected<void, KeyCustodyError> erase(KeyItem item,
                                                     const kelvo_support::Uuid& connection_id) = 0;
};

// This host has no credential store for provider keys: every operation is Unavailable.
class PlatformKeyStore final : public ProviderKeyStore {
 public:
  std::expected<kelvo_agent_core::protocol::ProviderStoreKind, KeyCustodyError> kind()
      const override;
  std::expected<void, KeyCustodyError> create(KeyItem item,
                                              const kelvo_support::Uuid& connection_id,
                                              const ProviderKey& key) override;
  std::expected<ProviderKey, KeyCustodyError> load(
      KeyItem item, const kelvo_support::Uuid& connection_id) override;
  std::expected<void, KeyCustodyError> erase(KeyItem item,
                                             const kelvo_support::Uuid& connection_id) override;
};

// Numbered as the crews verbs report them.
enum class StageError : std::uint8_t {
  NotAbsolute = 0,
  NotStaged = 1,
  Unreadable = 2,
  NotPrivate = 3,
  TooLarge = 4,
  Malformed = 5,
  NotRemoved = 6,
};

inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr std::size_t kMinKeyBytes = 16;

// "<personal support directory>/config/crews-stage", or none without a support directory.
std::optional<std::filesystem::path> crews_stage_directory(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

// The staged entry's own status (a final symbolic link not followed) once the path is a
// well-named entry of `stage_directory` and a private single-link regular file of this user.
// An empty stage directory refuses every path.
std::expected<kelvo_support::file_access::Status, StageError> checked_stage(
    const std::filesystem::path& stage_directory, const std::filesystem::path& path, bool admin);

// checked_stage, then the key read from the file, which is removed (see StageError).
std::expected<ProviderKey, StageError> take_staged_key(const std::filesystem::path& stage_directory,
                                                       const std::filesystem::path& path,
                                                       bool admin);

// The second half of take_staged_key: opens the path that `checked` was taken from and reads
// the key, refusing a file that is no longer the one checked.
std::expected<ProviderKey, StageError> take_checked_key(
    const std::filesystem::path& path, const kelvo_support::file_access::Status& checked);

}  // namespace kelvo_agent::provider_keys
