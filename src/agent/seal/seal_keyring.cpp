#include "agent/seal/seal_keyring.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent/linux_state/linux_secret_service.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_records.hpp"
#include "agent_core/seal/shamir.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::seal_keyring {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;
namespace base64 = kelvo_support::base64;
namespace shamir = kelvo_agent_core::shamir;
namespace file_access = kelvo_support::file_access;
using kelvo_support::SecretBytes;
using kelvo_support::UniqueFd;

namespace {

constexpr std::size_t kPendingBound = 64;
constexpr std::string_view kNotPrivate =
    "the pool keyring file must be a private regular file within its bound";
constexpr std::string_view kNoKeyringNote =
    "no pool keyring on this device: create one (recovery codes shown once) or recover from two "
    "codes";

std::unexpected<KeyringError> fail(std::string text) {
  return std::unexpected(KeyringError{std::move(text)});
}

std::unexpected<KeyringError> fail_errno(int error_number) {
  return fail(kelvo_support::os_error_text(error_number));
}

std::unexpected<KeyringError> fail_file(const file_access::FileFailure& failure) {
  if (failure.sys_errno == 0) return fail(file_access::describe(failure));
  return fail_errno(failure.sys_errno);
}

std::unexpected<KeyringError> fail_custody(linux_state::CustodyError error) {
  return fail(std::string(linux_state::message(error)));
}

// Init, recover and forget of this device take turns, so a half-made keyring that a killed run
// left behind can be told apart from one that is being made right now.
class DirectoryLock {
 public:
  static Result<DirectoryLock> take(const fs::path& directory) {
    auto fd = file_access::open_directory(directory, file_access::Links::Follow);
    if (!fd) return fail_file(fd.error());
    if (auto locked = kelvo_support::lock_within(fd->get(), kelvo_support::kStateLockPatience);
        !locked) {
      if (locked.error().busy) {
        return fail(
            "another process is changing this device's pool keyring; try again when it has "
            "finished");
      }
      return fail_errno(locked.error().error_number);
    }
    return DirectoryLock(std::move(*fd));
  }

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

bool uses_secret_service(const KeyringContext& context) {
  if (context.secrets == nullptr) return false;
  linux_state::CustodyContext custody;
  custody.environment = context.environment;
  auto backend = linux_state::choose_backend(custody);
  return backend && *backend == linux_state::Backend::SecretService;
}

std::string_view chosen_custody(const KeyringContext& context) {
  return uses_secret_service(context) ? kSecretServiceCustody : kFileCustody;
}

Result<void> remove_if_present(const fs::path& path) {
  if (auto removed = file_access::remove_file(path); !removed) return fail_file(removed.error());
  return {};
}

// Deletes the Secret Service item the pending note names, unless the pointer took it over, then
// the note. An item that cannot be deleted now keeps its note for a later run.
Result<void> clear_pending_item(const fs::path& directory, const KeyringContext& context) {
  const fs::path note = directory / kPendingName;
  auto text = read_private_file(note, kPendingBound);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  // A note cut short by a kill was written before any item was made.
  const auto reference = Uuid::parse(kelvo_support::text::trim(**text));
  if (reference) {
    auto pointer = read_pointer(directory);
    // A pointer that cannot be read may still name this item.
    if (!pointer) return {};
    const bool adopted = *pointer && (*pointer)->keyring_reference == *reference;
    if (!adopted) {
      if (context.secrets == nullptr) return {};
      if (!context.secrets->delete_item(*reference)) return {};
    }
  }
  return remove_if_present(note);
}

// A store killed while it wrote the pointer leaves it empty beside the secret it had just written;
// with the lock held nobody else is making one, so both go. A secret without any pointer stays:
// it may be the device's only copy of the pool key, whose pointer alone was lost, and the next
// creation refuses to write over it.
Result<void> clear_interrupted_store(const fs::path& directory, const KeyringContext& context) {
  const fs::path pointer = directory / kPointerName;
  if (const auto info = file_access::status(pointer)) {
    if (info->kind == file_access::Kind::Regular && info->size == 0) {
      if (auto removed = remove_if_present(pointer); !removed) return removed;
      if (auto removed = remove_if_present(directory / kSecretName); !removed) return removed;
    }
  } else if (info.error().kind != file_access::FileError::NotFound) {
    return fail_file(info.error());
  }
  return clear_pending_item(directory, context);
}

Result<SealKey> key_from_secret_record(std::string& text, const Uuid& reference) {
  auto record = json::read<PoolKeyringSecretFile>(text);
  kelvo_support::wipe_string(text);
  if (!record) return fail(record.error().to_string());
  if (record->schema_version != kSecretTag || record->keyring_reference != reference) {
    kelvo_support::wipe_string(record->key_base64);
    return fail("the pool keyring secret file does not match the pointer");
  }
  auto decoded = base64::decode_standard(record->key_base64);
  kelvo_support::wipe_string(record->key_base64);
  if (!decoded) return fail("the pool keyring secret is not canonical base64");
  SecretBytes bytes(std::move(*decoded));
  auto key = SealKey::from_bytes(bytes.span());
  if (!key) return fail("the pool keyring secret has the wrong length");
  return std::move(*key);
}

std::string secret_record_text(const Uuid& reference, const SealKey& key) {
  PoolKeyringSecretFile record{std::string(kSecretTag), reference,
                               base64::encode_standard(key.bytes())};
  std::string text = json::write(record);
  kelvo_support::wipe_string(record.key_base64);
  return text;
}

Result<PoolKeyring> rebuild_under(const fs::path& directory, const SealKey& key,
                                  const KeyringContext& context) {
  const Uuid reference = Uuid::generate_v4();
  auto custody = store(directory, reference, key, context);
  if (!custody) return std::unexpected(custody.error());
  return PoolKeyring{std::move(*custody), reference, key};
}

}  // namespace

KeyringContext KeyringContext::production() {
  static const linux_secret_service::SecretServiceStore kStore = [] {
    linux_secret_service::BusSettings settings;
    settings.item = {kItemLabel, kItemNamespace};
    return linux_secret_service::SecretServiceStore(std::move(settings));
  }();
  KeyringContext context;
  context.environment = kelvo_support::environment::process_environment();
  context.secrets = &kStore;
  context.now = [] { return kelvo_support::Timestamp::now(); };
  return context;
}

Result<std::optional<std::string>> read_private_file(const fs::path& path, std::size_t bound) {
  const uid_t owner[] = {::geteuid()};
  auto content = file_access::read_file(
      path, {.max_bytes = bound, .owners = owner, .private_mode = true, .one_link = true});
  if (content) return std::optional<std::string>(std::move(*content));
  if (content.error().kind == file_access::FileError::NotFound) return std::optional<std::string>{};
  if (file_access::refused(content.error())) return fail(std::string(kNotPrivate));
  return fail_file(content.error());
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  // Never over a file already there, and whole or not at all: a kill leaves no part of a file
  // that would block every later creation.
  if (auto made = kelvo_support::private_file::create_once(path, bytes); !made) {
    return fail_file(made.error());
  }
  return {};
}

Result<std::optional<PoolKeyringPointer>> read_pointer(const fs::path& directory) {
  auto text = read_private_file(directory / kPointerName, kPointerBound);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<PoolKeyringPointer>{};
  auto pointer = json::read<PoolKeyringPointer>(**text);
  if (!pointer) return fail(pointer.error().to_string());
  if (pointer->schema_version != kPointerTag) {
    return fail("unsupported pool keyring pointer version");
  }
  return std::optional<PoolKeyringPointer>(std::move(*pointer));
}

Result<std::string> store(const fs::path& directory, const Uuid& reference, const SealKey& key,
                          const KeyringContext& context) {
  const bool secret_service = uses_secret_service(context);
  std::string secret = secret_record_text(reference, key);
  Result<void> kept;
  if (secret_service) {
    kept = write_private_file(directory / kPendingName, reference.to_string());
    if (kept) {
      auto created = context.secrets->create(reference, kelvo_support::crypto::bytes_of(secret));
      if (!created) {
        // The create may have reached the store before it failed.
        kept = fail_custody(created.error());
        (void)clear_pending_item(directory, context);
      }
    }
  } else {
    kept = write_private_file(directory / kSecretName, secret);
  }
  kelvo_support::wipe_string(secret);
  if (!kept) return std::unexpected(kept.error());

  const std::string custody(secret_service ? kSecretServiceCustody : kFileCustody);
  const PoolKeyringPointer pointer{std::string(kPointerTag), reference, custody,
                                   context.now().to_utc().to_rfc3339()};
  auto written = write_private_file(directory / kPointerName, json::write(pointer));
  if (!written) {
    if (secret_service) {
      (void)clear_pending_item(directory, context);
    } else {
      (void)file_access::remove_file(directory / kSecretName);
    }
    return std::unexpected(written.error());
  }
  if (secret_service) (void)file_access::remove_file(directory / kPendingName);
  return custody;
}

Result<PoolKeyringInit> init(const fs::path& directory, const KeyringContext& context) {
  auto lock = DirectoryLock::take(directory);
  if (!lock) return std::unexpected(lock.error());
  if (auto cleared = clear_interrupted_store(directory, context); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto pointer = read_pointer(directory);
  if (!pointer) return std::unexpected(pointer.error());
  if (*pointer) {
    return fail(
        "a pool keyring already exists on this device; recovery codes are shown only at "
        "creation");
  }
  auto key = SealKey::generate();
  if (!key) return fail(key.error().message());
  auto shares = shamir::split_secret(std::span<const std::uint8_t, 32>(key->bytes().first<32>()));
  if (!shares) return fail(std::string(shamir::message(shares.error())));
  std::array<kelvo_support::SecretText, 3> codes;
  for (std::size_t i = 0; i < 3; ++i) codes[i] = shamir::encode_recovery_code((*shares)[i]);
  auto keyring = rebuild_under(directory, *key, context);
  if (!keyring) return std::unexpected(keyring.error());
  return PoolKeyringInit{std::move(*keyring), std::move(codes)};
}

Result<std::optional<PoolKeyring>> load(const fs::path& directory, const KeyringContext& context) {
  auto pointer = read_pointer(directory);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) return std::optional<PoolKeyring>{};
  const auto& found = **pointer;
  std::string text;
  if (found.custody == kSecretServiceCustody) {
    if (context.secrets == nullptr) return fail_custody(linux_state::CustodyError::Unavailable);
    auto secret = context.secrets->read(found.keyring_reference);
    if (!secret) {
      if (secret.error() == linux_state::CustodyError::Missing) {
        return fail("the pool keyring secret file is missing");
      }
      return fail_custody(secret.error());
    }
    text.assign(secret->span().begin(), secret->span().end());
  } else if (found.custody == kFileCustody) {
    auto secret = read_private_file(directory / kSecretName, kSecretBound);
    if (!secret) return std::unexpected(secret.error());
    if (!*secret) return fail("the pool keyring secret file is missing");
    text = std::move(**secret);
  } else {
    return fail("unsupported pool keyring custody: " + found.custody);
  }
  auto key = key_from_secret_record(text, found.keyring_reference);
  if (!key) return std::unexpected(key.error());
  return std::optional<PoolKeyring>(PoolKeyring{found.custody, found.keyring_reference, *key});
}

Result<bool> forget(const fs::path& directory, const KeyringContext& context) {
  auto lock = DirectoryLock::take(directory);
  if (!lock) return std::unexpected(lock.error());
  auto pointer = read_pointer(directory);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) return false;
  if ((*pointer)->custody == kSecretServiceCustody) {
    if (context.secrets == nullptr) return fail_custody(linux_state::CustodyError::Unavailable);
    auto deleted = context.secrets->delete_item((*pointer)->keyring_reference);
    if (!deleted) return fail_custody(deleted.error());
  }
  if (auto removed = remove_if_present(directory / kSecretName); !removed) {
    return std::unexpected(removed.error());
  }
  if (auto removed = remove_if_present(directory / kPointerName); !removed) {
    return std::unexpected(removed.error());
  }
  return true;
}

Result<PoolKeyring> recover(const fs::path& directory, const std::vector<std::string>& lines,
                            const KeyringContext& context) {
  auto lock = DirectoryLock::take(directory);
  if (!lock) return std::unexpected(lock.error());
  if (auto cleared = clear_interrupted_store(directory, context); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto pointer = read_pointer(directory);
  if (!pointer) return std::unexpected(pointer.error());
  if (*pointer) return fail("a pool keyring already exists on this device");
  std::vector<shamir::Share> shares;
  for (const auto& line : lines) {
    if (kelvo_support::text::trim(line).empty()) continue;
    auto share = shamir::parse_recovery_code(line);
    if (!share) return fail(std::string(shamir::message(share.error())));
    shares.push_back(*share);
  }
  if (shares.size() < 2) return fail("recovery needs two distinct recovery codes");
  auto secret = shamir::combine_shares(shares);
  for (auto& share : shares) share.wipe();
  if (!secret) return fail(std::string(shamir::message(secret.error())));
  auto key = SealKey::from_bytes(secret->span());
  if (!key) return fail(key.error().message());
  return rebuild_under(directory, *key, context);
}

boost::json::object status(const fs::path& directory, const KeyringContext& context) {
  const std::string pointer_path = (directory / kPointerName).string();
  boost::json::object report;
  auto pointer = read_pointer(directory);
  if (!pointer) {
    report["present"] = false;
    report["error"] = pointer.error().message;
    report["pointerPath"] = pointer_path;
  } else if (!*pointer) {
    report["present"] = false;
    report["custody"] = std::string(chosen_custody(context));
    report["pointerPath"] = pointer_path;
    report["note"] = std::string(kNoKeyringNote);
  } else {
    report["present"] = true;
    report["keyringReference"] = (*pointer)->keyring_reference.to_string();
    report["custody"] = (*pointer)->custody;
    report["createdAt"] = (*pointer)->created_at;
    report["pointerPath"] = pointer_path;
  }
  return report;
}

}  // namespace kelvo_agent::seal_keyring
