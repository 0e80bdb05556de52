#include "agent/collections/provider_keys.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/text.hpp"
#include "support/wipe.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::provider_keys {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using kelvo_agent_core::protocol::ProviderStoreKind;

constexpr std::string_view kKeyPrefix = "crews-key-";
constexpr std::string_view kAdminPrefix = "crews-admin-";
constexpr std::size_t kMaxNameBytes = 96;

void zero(volatile std::uint8_t* bytes, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = 0;
}

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool well_named(const fs::path& path, bool admin) {
  if (!path.has_filename()) return false;
  const std::string name = path.filename().string();
  if (name.size() > kMaxNameBytes || !kelvo_support::text::valid_utf8(name)) return false;
  const std::string_view prefix = admin ? kAdminPrefix : kKeyPrefix;
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::ranges::all_of(std::string_view(name).substr(prefix.size()), name_character);
}

bool has_parent_step(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

bool inside_stage(const fs::path& stage_directory, const fs::path& path) {
  if (stage_directory.empty() || !stage_directory.is_absolute()) return false;
  const auto parent = file_access::resolve(path.parent_path());
  if (!parent) return false;
  const auto stage = file_access::resolve(stage_directory);
  if (!stage) return false;
  return std::ranges::equal(*parent, *stage);
}

// One name only: a key file renamed over since the check is not the file whose name goes.
bool private_file(const file_access::Status& status) {
  return status.kind == file_access::Kind::Regular && status.links == 1 &&
         status.owner == ::getuid() && (status.mode & 077) == 0;
}

void remove_quietly(const fs::path& path) { (void)file_access::remove_file(path); }

}  // namespace

ProviderKey::ProviderKey(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity,
                         std::size_t length)
    : storage_(std::move(storage)), capacity_(capacity), length_(std::min(length, capacity)) {}

ProviderKey ProviderKey::copy_of(std::string_view bytes) {
  auto storage = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  return ProviderKey(std::move(storage), bytes.size(), bytes.size());
}

ProviderKey::ProviderKey(ProviderKey&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

ProviderKey& ProviderKey::operator=(ProviderKey&& other) noexcept {
  if (this != &other) {
    wipe();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

std::string_view ProviderKey::text() const {
  return {reinterpret_cast<const char*>(storage_.get()), length_};
}

void ProviderKey::wipe() noexcept {
  if (storage_) zero(storage_.get(), capacity_);
  length_ = 0;
}

std::string KeyCustodyError::cause() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "this host keeps no provider keys: they are kept in the macOS keychain or Windows "
             "Credential Manager";
    case Kind::Missing:
      return "the key store holds no key for this connection on this device";
    case Kind::Failed:
      return text_;
  }
  return text_;
}

std::expected<ProviderStoreKind, KeyCustodyError> PlatformKeyStore::kind() const {
  return std::unexpected(KeyCustodyError::unavailable());
}

std::expected<void, KeyCustodyError> PlatformKeyStore::create(KeyItem, const kelvo_support::Uuid&,
                                                              const ProviderKey&) {
  return std::unexpected(KeyCustodyError::unavailable());
}

std::expected<ProviderKey, KeyCustodyError> PlatformKeyStore::load(KeyItem,
                                                                   const kelvo_support::Uuid&) {
  return std::unexpected(KeyCustodyError::unavailable());
}

std::expected<void, KeyCustodyError> PlatformKeyStore::erase(KeyItem, const kelvo_support::Uuid&) {
  return std::unexpected(KeyCustodyError::unavailable());
}

std::optional<fs::path> crews_stage_directory(const kelvo_support::environment::EnvLookup& env) {
  auto support = kelvo_theater_policy::personal_support_directory(env);
  if (!support) return std::nullopt;
  return *support / "config" / "crews-stage";
}

std::expected<file_access::Status, StageError> checked_stage(const fs::path& stage_directory,
                                                             const fs::path& path, bool admin) {
  if (!path.is_absolute()) return std::unexpected(StageError::NotAbsolute);
  if (!well_named(path, admin) || has_parent_step(path) || !inside_stage(stage_directory, path)) {
    return std::unexpected(StageError::NotStaged);
  }
  auto status = file_access::status(path);
  if (!status) return std::unexpected(StageError::Unreadable);
  if (!private_file(*status)) return std::unexpected(StageError::NotPrivate);
  return std::move(*status);
}

std::expected<ProviderKey, StageError> take_staged_key(const fs::path& stage_directory,
                                                       const fs::path& path, bool admin) {
  auto checked = checked_stage(stage_directory, path, admin);
  if (!checked) return std::unexpected(checked.error());
  return take_checked_key(path, *checked);
}

std::expected<ProviderKey, StageError> take_checked_key(const fs::path& path,
                                                        const file_access::Status& checked) {
  // Opened without blocking or following a link; what was opened is judged on its descriptor.
  file_access::Status opened;
  auto bytes = file_access::read_file(path, {.max_bytes = kMaxKeyBytes}, &opened);
  // The key's bytes never outlive this call outside the key's own buffer.
  struct Wiped {
    std::expected<std::string, file_access::FileFailure>& read;
    ~Wiped() {
      if (read) kelvo_support::wipe_string(*read);
    }
  } wiped{bytes};
  // It could not be opened or read: a staged file is never left behind.
  if (!bytes && bytes.error().sys_errno != 0) {
    remove_quietly(path);
    return std::unexpected(StageError::Unreadable);
  }
  // Another file put in its place between the check and the open is not ours to touch.
  if (!private_file(opened) || opened.identity != checked.identity) {
    return std::unexpected(StageError::NotPrivate);
  }
  // What is left of a failure is a file larger than a key.
  const bool too_large = !bytes;
  const auto removed = file_access::remove_file(path);
  if (!removed || !*removed) return std::unexpected(StageError::NotRemoved);
  if (too_large) return std::unexpected(StageError::TooLarge);
  const std::string& text = *bytes;
  if (text.size() < kMinKeyBytes) return std::unexpected(StageError::Malformed);
  if (!std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 33 && b <= 126;
      })) {
    return std::unexpected(StageError::Malformed);
  }
  ProviderKey key(std::make_unique<std::uint8_t[]>(kMaxKeyBytes), kMaxKeyBytes, 0);
  std::memcpy(key.storage_.get(), text.data(), text.size());
  key.length_ = text.size();
  return key;
}

}  // namespace kelvo_agent::provider_keys
