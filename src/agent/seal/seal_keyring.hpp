#pragma once

// The device's copy of the pool key: a pointer file naming the keyring and its custody, and the
// key itself in a private file or, where device custody uses the desktop Secret Service, in a
// Secret Service item of its own.

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/seal/seal.hpp"
#include "support/environment.hpp"
#include "support/json_record.hpp"
#include "support/secret.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::linux_state {
class DeviceSecretStore;
}  // namespace kelvo_agent::linux_state

namespace kelvo_agent::seal_keyring {

using kelvo_agent_core::seal::SealKey;
using kelvo_support::Uuid;

inline constexpr std::string_view kPointerName = "pool-keyring.json";
inline constexpr std::string_view kSecretName = "pool-keyring-secret.json";
// Names the Secret Service item that a store is making, until its pointer is written, so that a
// store killed in between leaves a reference to the item rather than an unreachable one.
inline constexpr std::string_view kPendingName = "pool-keyring-pending";
inline constexpr std::size_t kPointerBound = 1024;
inline constexpr std::size_t kSecretBound = 4096;
inline constexpr std::string_view kPointerTag = "kelvo.pool-keyring-pointer/1";
inline constexpr std::string_view kSecretTag = "kelvo.pool-keyring-secret/1";
inline constexpr std::string_view kFileCustody = "development-file-0600-only";
inline constexpr std::string_view kSecretServiceCustody = "desktop-secret-service";
// The Secret Service item of the pool key: a label and namespace of its own.
inline constexpr std::string_view kItemLabel = "Kelvo Compute Agent pool keyring";
inline constexpr std::string_view kItemNamespace = "pool-keyring";

// Failures carry their display text.
struct KeyringError {
  std::string message;
};

template <class T>
using Result = std::expected<T, KeyringError>;

struct PoolKeyringPointer {
  std::string schema_version;
  Uuid keyring_reference;
  std::string custody;
  std::string created_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using P = PoolKeyringPointer;
    return record<P>("PoolKeyringPointer", UnknownKeys::Refuse,
                     required("schemaVersion", &P::schema_version),
                     required("keyringReference", &P::keyring_reference),
                     required("custody", &P::custody), required("createdAt", &P::created_at));
  }
};

struct PoolKeyringSecretFile {
  std::string schema_version;
  Uuid keyring_reference;
  std::string key_base64;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using S = PoolKeyringSecretFile;
    return record<S>("PoolKeyringSecretFile", UnknownKeys::Refuse,
                     required("schemaVersion", &S::schema_version),
                     required("keyringReference", &S::keyring_reference),
                     required("keyBase64", &S::key_base64));
  }
};

struct PoolKeyring {
  std::string custody;
  Uuid keyring_reference;
  SealKey key;
};

struct PoolKeyringInit {
  PoolKeyring keyring;
  std::array<kelvo_support::SecretText, 3> recovery_codes;  // x = 1, 2, 3
};

// Where the key may be kept and the clock. Secret Service custody is taken when device custody
// would choose it for this environment.
struct KeyringContext {
  kelvo_support::environment::EnvLookup environment;
  const linux_state::DeviceSecretStore* secrets = nullptr;
  std::function<kelvo_support::Timestamp()> now;

  static KeyringContext production();
};

// Nothing when the file is absent.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path,
                                                     std::size_t bound);
// Created new with mode 0600 and flushed; a file this call created is removed when it fails.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

Result<std::optional<PoolKeyringPointer>> read_pointer(const std::filesystem::path& directory);

Result<PoolKeyringInit> init(const std::filesystem::path& directory,
                             const KeyringContext& context = KeyringContext::production());
Result<std::optional<PoolKeyring>> load(
    const std::filesystem::path& directory,
    const KeyringContext& context = KeyringContext::production());
// The custody the key went into.
Result<std::string> store(const std::filesystem::path& directory, const Uuid& reference,
                          const SealKey& key,
                          const KeyringContext& context = KeyringContext::production());
// Whether there was a keyring.
Result<bool> forget(const std::filesystem::path& directory,
                    const KeyringContext& context = KeyringContext::production());
Result<PoolKeyring> recover(const std::filesystem::path& directory,
                            const std::vector<std::string>& lines,
                            const KeyringContext& context = KeyringContext::production());
// Never fails; reads the pointer only.
boost::json::object status(const std::filesystem::path& directory,
                           const KeyringContext& context = KeyringContext::production());

}  // namespace kelvo_agent::seal_keyring
