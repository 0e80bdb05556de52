#include "agent/attestation/attestation_lifecycle.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include "agent/attestation/key_files.hpp"
#include "support/base64.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::attestation_lifecycle {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;
namespace base64 = kelvo_support::base64;
using kelvo_agent_core::attestation::key_digest;

std::unexpected<LifecycleError> fail(LifecycleErrorKind kind, std::string text) {
  return std::unexpected(LifecycleError{kind, std::move(text)});
}

std::unexpected<LifecycleError> os_failure(int sys_errno) {
  return fail(LifecycleErrorKind::Io, key_files::os_text(sys_errno));
}

// Missing gives none; the guards keep their own sentences.
Result<std::optional<AttestationPointer>> read_pointer_named(const fs::path& state_dir,
                                                             std::string_view name) {
  auto bytes = key_files::read_private(state_dir, name, kPointerBound);
  if (!bytes) {
    switch (bytes.error().refusal) {
      case key_files::ReadRefusal::Missing:
        return std::nullopt;
      case key_files::ReadRefusal::Os:
        return os_failure(bytes.error().sys_errno);
      case key_files::ReadRefusal::TooLarge:
        return fail(LifecycleErrorKind::PointerTooLarge,
                    "the attestation pointer file is unexpectedly large");
      default:
        return fail(LifecycleErrorKind::PointerUnsafe,
                    "the attestation pointer file must be a private regular file");
    }
  }
  auto pointer = json::read<AttestationPointer>(*bytes);
  if (!pointer) return fail(LifecycleErrorKind::PointerMalformed, pointer.error().to_string());
  if (pointer->schema_version != kPointerTag) {
    return fail(LifecycleErrorKind::UnsupportedPointerVersion,
                "unsupported attestation pointer version");
  }
  return std::optional<AttestationPointer>(std::move(*pointer));
}

// Missing is an error here: a secret is only read when something says it should be there.
Result<SoftwareAttestationKey> read_secret_named(const fs::path& state_dir, std::string_view name) {
  auto bytes = key_files::read_private(state_dir, name, kSecretBound);
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.refusal == key_files::ReadRefusal::Missing ||
        failure.refusal == key_files::ReadRefusal::Os) {
      return os_failure(failure.sys_errno);
    }
    return fail(LifecycleErrorKind::SecretUnsafe,
                "the attestation secret file must be a private regular file");
  }
  auto secret = json::read<AttestationSecretFile>(*bytes);
  kelvo_support::wipe_string(*bytes);
  if (!secret) return fail(LifecycleErrorKind::SecretMalformed, secret.error().to_string());
  auto der = base64::decode_standard(kelvo_support::text::trim(secret->pkcs8));
  kelvo_support::wipe_string(secret->pkcs8);
  if (!der) {
    return fail(LifecycleErrorKind::SecretMalformed, "the attestation secret is not valid base64");
  }
  auto key = SoftwareAttestationKey::from_pkcs8(*der);
  kelvo_support::wipe_bytes(*der);
  if (!key) return fail(LifecycleErrorKind::KeyRejected, key.error().text());
  return std::move(*key);
}

// Whether anything is at the path; a look that fails is that failure, never "nothing there",
// since what follows mints a key or takes custody for absent.
Result<bool> exists_entry(const fs::path& path) {
  auto present = kelvo_support::file_access::presence(path);
  if (present) return *present;
  if (present.error().sys_errno != 0) return os_failure(present.error().sys_errno);
  return fail(LifecycleErrorKind::Io, kelvo_support::file_access::describe(present.error()));
}

Result<void> write_pointer_named(const fs::path& state_dir, std::string_view name,
                                 const AttestationPointer& pointer, bool replace) {
  const int written =
      key_files::write_private(state_dir, name, key_files::pretty(json::write(pointer)), replace);
  if (written != 0) return os_failure(written);
  return {};
}

Result<MintedKey> mint_named(const fs::path& state_dir, std::string_view name, bool replace) {
  auto generated = SoftwareAttestationKey::generate();
  if (!generated) {
    return fail(LifecycleErrorKind::KeyGenerationFailed, generated.error().text());
  }
  AttestationSecretFile secret;
  secret.pkcs8 = base64::encode_standard(generated->pkcs8.span());
  std::string content = key_files::pretty(json::write(secret));
  kelvo_support::wipe_string(secret.pkcs8);
  const int written = key_files::write_private(state_dir, name, content, replace);
  kelvo_support::wipe_string(content);
  if (written != 0) return os_failure(written);
  std::vector<std::uint8_t> spki = generated->key.public_key_spki();
  return MintedKey{std::move(generated->key), std::move(spki)};
}

Result<SoftwareAttestationKey> minted_key(const fs::path& state_dir) {
  auto minted = mint_named(state_dir, kStagedSecretName, false);
  if (!minted) return std::unexpected(minted.error());
  return std::move(minted->key);
}

Result<key_files::DirectoryLock> lock(const fs::path& state_dir) {
  auto held = key_files::DirectoryLock::acquire(state_dir, kLockName);
  if (!held && held.error() == EWOULDBLOCK) {
    return fail(LifecycleErrorKind::Io,
                "another process holds the attestation key lock; try again when it has finished");
  }
  if (!held) return os_failure(held.error());
  return std::move(*held);
}

// Called with the lock held, so an install cannot be under way in this or another process.
Result<std::optional<AttestationCustody>> load_locked(const fs::path& state_dir) {
  auto pointer = read_pointer_named(state_dir, kPointerName);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    for (const std::string_view name : {kSecretName, kStagedPointerName}) {
      auto present = exists_entry(state_dir / name);
      if (!present) return std::unexpected(present.error());
      if (!*present) return std::nullopt;
    }
  }
  auto key = read_secret_named(state_dir, kSecretName);
  if (!key) {
    if (!*pointer) return std::nullopt;
    return std::unexpected(key.error());
  }
  const std::string digest = key_digest(key->public_key_spki());
  if (*pointer && (*pointer)->key_digest == digest) {
    return AttestationCustody{std::move(**pointer), std::move(*key)};
  }
  // The secret was installed and the pointer was not: finish with the staged pointer.
  auto staged = read_pointer_named(state_dir, kStagedPointerName);
  if (staged && *staged && (*staged)->key_digest == digest) {
    if (const int moved = key_files::install(state_dir, kStagedPointerName, kPointerName);
        moved != 0) {
      return os_failure(moved);
    }
    return AttestationCustody{std::move(**staged), std::move(*key)};
  }
  if (!*pointer) return std::nullopt;
  return fail(LifecycleErrorKind::SecretMismatch,
              "the attestation secret does not match the pointer's keyDigest");
}

}  // namespace

bool is_key_digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
         kelvo_support::hex::is_lower_hex(text.substr(kPrefix.size()));
}

Result<std::optional<AttestationPointer>> read_pointer(const fs::path& state_dir) {
  return read_pointer_named(state_dir, kPointerName);
}

Result<void> persist_pointer(const fs::path& state_dir, const AttestationPointer& pointer,
                             bool replace) {
  return write_pointer_named(state_dir, kPointerName, pointer, replace);
}

bool pointer_present(const fs::path& state_dir) {
  return kelvo_support::file_access::status(state_dir / kPointerName,
                                            kelvo_support::file_access::Links::Follow)
      .has_value();
}

Result<MintedKey> mint_software(const fs::path& state_dir, bool replace) {
  return mint_named(state_dir, kSecretName, replace);
}

Result<std::optional<AttestationCustody>> load(const fs::path& state_dir) {
  // The common case needs no lock: a pair that matches is in force whatever runs beside us.
  auto pointer = read_pointer_named(state_dir, kPointerName);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    auto staged = exists_entry(state_dir / kStagedPointerName);
    if (!staged) return std::unexpected(staged.error());
    if (!*staged) return std::nullopt;
  }
  if (*pointer) {
    auto key = read_secret_named(state_dir, kSecretName);
    if (key && key_digest(key->public_key_spki()) == (*pointer)->key_digest) {
      return AttestationCustody{std::move(**pointer), std::move(*key)};
    }
  }
  auto held = lock(state_dir);
  if (!held) return std::unexpected(held.error());
  return load_locked(state_dir);
}

Result<std::uint64_t> advance_counter(const fs::path& state_dir) {
  auto held = lock(state_dir);
  if (!held) return std::unexpected(held.error());
  auto pointer = read_pointer(state_dir);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    return fail(LifecycleErrorKind::NoPointerToAdvance, "no attestation pointer to advance");
  }
  if ((*pointer)->counter == std::numeric_limits<std::uint64_t>::max()) {
    return fail(LifecycleErrorKind::CounterExhausted, "the attestation counter is exhausted");
  }
  ++(*pointer)->counter;
  if (auto written = persist_pointer(state_dir, **pointer, true); !written) {
    return std::unexpected(written.error());
  }
  return (*pointer)->counter;
}

void remove_previous(const fs::path& state_dir, AttestationCustody&& custody) {
  const AttestationCustody dropped = std::move(custody);
  (void)key_files::remove(state_dir, kSecretName);
}

Result<bool> remove_custody(const fs::path& state_dir) {
  auto held = lock(state_dir);
  if (!held) return std::unexpected(held.error());
  auto pointer = read_pointer(state_dir);
  if (!pointer) return std::unexpected(pointer.error());
  // A staged pair was never in force; it goes whatever else is there. A secret that stays is a
  // failure: the pointer is kept so a later removal finds the custody again.
  if (const int removed = key_files::remove(state_dir, kStagedSecretName); removed != 0) {
    return os_failure(removed);
  }
  (void)key_files::remove(state_dir, kStagedPointerName);
  if (!*pointer) return false;
  if (const int removed = key_files::remove(state_dir, kSecretName); removed != 0) {
    return os_failure(removed);
  }
  if (const int removed = key_files::remove(state_dir, kPointerName); removed != 0) {
    return os_failure(removed);
  }
  return true;
}

Result<StagedKey> stage(const fs::path& state_dir, const AttestationPointer& fresh) {
  auto found = exists_entry(state_dir / kStagedSecretName);
  if (!found) return std::unexpected(found.error());
  const bool reused = *found;
  auto key = reused ? read_secret_named(state_dir, kStagedSecretName) : minted_key(state_dir);
  if (!key) return std::unexpected(key.error());
  StagedKey staged{fresh, std::move(*key), reused};
  const auto& spki = staged.key.public_key_spki();
  staged.pointer.key_digest = key_digest(spki);
  staged.pointer.public_key_spki = base64::encode_standard(spki);
  if (auto written = write_pointer_named(state_dir, kStagedPointerName, staged.pointer, true);
      !written) {
    return std::unexpected(written.error());
  }
  return staged;
}

Result<void> install_staged(const fs::path& state_dir) {
  auto held = lock(state_dir);
  if (!held) return std::unexpected(held.error());
  if (const int moved = key_files::install(state_dir, kStagedSecretName, kSecretName); moved != 0) {
    return os_failure(moved);
  }
  if (const int moved = key_files::install(state_dir, kStagedPointerName, kPointerName);
      moved != 0) {
    return os_failure(moved);
  }
  return {};
}

}  // namespace kelvo_agent::attestation_lifecycle
