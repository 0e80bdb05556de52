#include "agent/collections/provider_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::provider_keys {
namespace {

namespace fs = std::filesystem;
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
  std::error_code error;
  const fs::path parent = fs::canonical(path.parent_path(), error);
  if (error) return false;
  const fs::path stage = fs::canonical(stage_directory, error);
  if (error) return false;
  return std::ranges::equal(parent, stage);
}

bool private_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::getuid() &&
         (status.st_mode & 077) == 0;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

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

std::expected<struct stat, StageError> checked_stage(const fs::path& stage_directory,
                                                     const fs::path& path, bool admin) {
  if (!path.is_absolute()) return std::unexpected(StageError::NotAbsolute);
  if (!well_named(path, admin) || has_parent_step(path) || !inside_stage(stage_directory, path)) {
    return std::unexpected(StageError::NotStaged);
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(StageError::Unreadable);
  if (!private_file(status)) return std::unexpected(StageError::NotPrivate);
  return status;
}

std::expected<ProviderKey, StageError> take_staged_key(const fs::path& stage_directory,
                                                       const fs::path& path, bool admin) {
  auto checked = checked_stage(stage_directory, path, admin);
  if (!checked) return std::unexpected(checked.error());
  return take_checked_key(path, *checked);
}

std::expected<ProviderKey, StageError> take_checked_key(const fs::path& path,
                                                        const struct stat& checked) {
  kelvo_support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    remove_quietly(path);
    return std::unexpected(StageError::Unreadable);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    fd.reset();
    remove_quietly(path);
    return std::unexpected(StageError::Unreadable);
  }
  // Another file put in its place between the check and the open is not ours to touch.
  if (!private_file(opened) || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    return std::unexpected(StageError::NotPrivate);
  }

  constexpr std::size_t kBuffer = kMaxKeyBytes + 1;
  ProviderKey key(std::make_unique<std::uint8_t[]>(kBuffer), kBuffer, 0);
  std::uint8_t* buffer = key.storage_.get();
  std::size_t filled = 0;
  while (filled < kBuffer) {
    const ssize_t got = ::read(fd.get(), buffer + filled, kBuffer - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      fd.reset();
      remove_quietly(path);
      return std::unexpected(StageError::Unreadable);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  fd.reset();
  const bool removed = ::unlink(path.c_str()) == 0;

  // Every refusal drops `key`, which zeroes the whole buffer.
  if (!removed) return std::unexpected(StageError::NotRemoved);
  if (filled == kBuffer) return std::unexpected(StageError::TooLarge);
  if (filled < kMinKeyBytes) return std::unexpected(StageError::Malformed);
  if (!std::all_of(buffer, buffer + filled, [](std::uint8_t b) { return b >= 33 && b <= 126; })) {
    return std::unexpected(StageError::Malformed);
  }
  key.length_ = filled;
  return key;
}

}  // namespace kelvo_agent::provider_keys
