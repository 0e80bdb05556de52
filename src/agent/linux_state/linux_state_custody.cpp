#include "agent/linux_state/linux_state_custody.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "agent/linux_state/linux_secret_service.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;

std::expected<FileDescriptor, CustodyError> take_lock(const Directory& dir, std::string_view name,
                                                      bool create) {
  const auto lock = lock_name(name);
  std::expected<FileDescriptor, CustodyError> fd = FileDescriptor{};
  if (create) {
    fd = dir.open_lock(lock);
  } else {
    fd = dir.open_file(lock, false);
    if (!fd && fd.error() == CustodyError::Missing) return FileDescriptor{};
    if (fd) {
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0) return std::unexpected(from_errno(errno));
      if (st.st_size != 0) return std::unexpected(CustodyError::Invalid);
    }
  }
  if (!fd) return std::unexpected(fd.error());
  if (auto locked = lock_within(*fd); !locked) return std::unexpected(locked.error());
  return std::move(*fd);
}

}  // namespace

std::expected<Backend, CustodyError> choose_backend(const CustodyContext& context) {
  const auto& env = context.environment;
  const auto session_type = env("XDG_SESSION_TYPE");
  const auto display = env("DISPLAY");
  const auto wayland = env("WAYLAND_DISPLAY");
  const bool graphical = (session_type && valid_utf8(*session_type) &&
                          (*session_type == "wayland" || *session_type == "x11")) ||
                         (display && !display->empty()) || (wayland && !wayland->empty());
  if (auto chosen = env("KELVO_LINUX_DEVICE_CUSTODY"); chosen && valid_utf8(*chosen)) {
    if (*chosen == "headless-file") return Backend::HeadlessFile;
    if (*chosen == "secret-service") return Backend::SecretService;
    return std::unexpected(CustodyError::Invalid);
  }
  return graphical ? Backend::SecretService : Backend::HeadlessFile;
}

namespace {

std::expected<void, CustodyError> raise_generation(Envelope& envelope) {
  if (envelope.generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CustodyError::Invalid);
  }
  ++envelope.generation;
  return validate(envelope);
}

bool same_bytes(const SecretBytes& a, const SecretBytes& b) {
  return std::ranges::equal(a.span(), b.span());
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07u;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

CustodyContext CustodyContext::production() {
  static const linux_secret_service::SecretServiceStore kStore;
  CustodyContext context;
  context.environment = kelvo_support::environment::process_environment();
  context.secrets = &kStore;
  context.now = [] { return Timestamp::now(); };
  return context;
}

std::expected<std::pair<Directory, std::string>, CustodyError> open_state_directory(
    const fs::path& state_path) {
  if (!state_path.has_parent_path() || !state_path.has_filename()) {
    return std::unexpected(CustodyError::Invalid);
  }
  auto dir = Directory::open(state_path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  std::string name = state_path.filename().native();
  if (!valid_utf8(name)) return std::unexpected(CustodyError::Invalid);
  return std::pair{std::move(*dir), std::move(name)};
}

std::expected<Custody, CustodyError> Custody::acquire(const fs::path& state_path,
                                                      bool skip_migration_check) {
  auto opened = open_state_directory(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [dir, name] = *opened;
  auto lock = take_lock(dir, name, true);
  if (!lock) return std::unexpected(lock.error());
  if (!skip_migration_check) {
    auto marker = dir.exists(migration_marker_name(name));
    if (!marker) return std::unexpected(marker.error());
    if (*marker) return std::unexpected(CustodyError::RecoveryRequired);
  }
  return Custody(std::move(dir), std::move(name), std::move(*lock));
}

std::expected<Custody, CustodyError> Custody::observe(const fs::path& state_path) {
  auto opened = open_state_directory(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [dir, name] = *opened;
  auto lock = take_lock(dir, name, false);
  if (!lock) return std::unexpected(lock.error());
  auto marker = dir.open_file(migration_marker_name(name), false);
  if (marker) return std::unexpected(CustodyError::RecoveryRequired);
  if (marker.error() != CustodyError::Missing) return std::unexpected(marker.error());
  return Custody(std::move(dir), std::move(name), std::move(*lock));
}

std::expected<Envelope, CustodyError> Custody::read(const CustodyContext& context) const {
  auto bytes = directory_.read(name_);
  if (!bytes) return std::unexpected(bytes.error());
  const auto tag = probe_schema(bytes->span());
  if (!tag) return std::unexpected(CustodyError::Invalid);
  Envelope envelope;
  if (*tag == identity::kIdentityTag) {
    auto identity = decode<IdentityRecord>(bytes->span());
    if (!identity) return std::unexpected(identity.error());
    std::optional<AlternateCredential> alternate;
    auto alternate_bytes = directory_.read(alternate_name(name_));
    if (alternate_bytes) {
      auto decoded = decode<AlternateCredential>(alternate_bytes->span());
      if (!decoded) return std::unexpected(decoded.error());
      alternate = std::move(*decoded);
    } else if (alternate_bytes.error() != CustodyError::Missing) {
      return std::unexpected(alternate_bytes.error());
    }
    envelope.pointer = Pointer::make(*identity, Backend::HeadlessFile);
    envelope.identity = std::move(*identity);
    envelope.alternate = std::move(alternate);
    envelope.generation = 1;
  } else if (*tag == kEnvelopeTag) {
    auto decoded = decode<Envelope>(bytes->span());
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->pointer.backend != Backend::HeadlessFile) {
      return std::unexpected(CustodyError::Invalid);
    }
    envelope = std::move(*decoded);
  } else if (*tag == kPointerTag) {
    auto pointer = decode<Pointer>(bytes->span());
    if (!pointer) return std::unexpected(pointer.error());
    if (pointer->schema_version != kPointerTag || pointer->state_reference == Uuid{} ||
        pointer->backend != Backend::SecretService) {
      return std::unexpected(CustodyError::Invalid);
    }
    auto secret = context.secrets->read(pointer->state_reference);
    if (!secret) return std::unexpected(secret.error());
    auto decoded = decode<Envelope>(secret->span());
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->pointer != *pointer) return std::unexpected(CustodyError::Invalid);
    envelope = std::move(*decoded);
  } else {
    return std::unexpected(CustodyError::Invalid);
  }
  if (auto valid = validate(envelope); !valid) return std::unexpected(valid.error());
  if (!lock_.valid()) {
    // No lock was taken: a change that began meanwhile created the lock file.
    auto lock_present = directory_.exists(lock_name(name_));
    if (!lock_present) return std::unexpected(lock_present.error());
    if (*lock_present) return std::unexpected(CustodyError::Conflict);
  }
  return envelope;
}

std::expected<void, CustodyError> Custody::write(const Envelope& envelope,
                                                 const CustodyContext& context) const {
  if (auto valid = validate(envelope); !valid) return valid;
  auto bytes = encode(envelope);
  if (!bytes) return std::unexpected(bytes.error());
  if (envelope.pointer.backend == Backend::HeadlessFile) {
    return directory_.write(name_, bytes->span(), false);
  }
  if (bytes->empty() || bytes->size() > kMaxCustodyFile ||
      envelope.pointer.state_reference == Uuid{}) {
    return std::unexpected(CustodyError::Invalid);
  }
  if (auto replaced = context.secrets->replace(envelope.pointer.state_reference, bytes->span());
      !replaced) {
    return replaced;
  }
  auto read_back = context.secrets->read(envelope.pointer.state_reference);
  if (!read_back || !same_bytes(*read_back, *bytes)) {
    return std::unexpected(CustodyError::OutcomeUnknown);
  }
  return {};
}

std::expected<IdentityRecord, CustodyError> load(const fs::path& state_path,
                                                 const CustodyContext& context) {
  auto custody = Custody::observe(state_path);
  if (!custody) return std::unexpected(custody.error());
  auto envelope = custody->read(context);
  if (!envelope) return std::unexpected(envelope.error());
  return envelope->identity;
}

std::expected<std::optional<AlternateCredential>, CustodyError> load_alternate(
    const fs::path& state_path, const CustodyContext& context) {
  auto custody = Custody::observe(state_path);
  if (!custody) return std::unexpected(custody.error());
  auto envelope = custody->read(context);
  if (!envelope) return std::unexpected(envelope.error());
  return envelope->alternate;
}

std::expected<SecretBytes, CustodyError> read_state_bytes(const fs::path& state_path,
                                                          const CustodyContext&) {
  auto custody = Custody::observe(state_path);
  if (!custody) return std::unexpected(custody.error());
  return custody->directory().read(custody->name());
}

std::expected<void, CustodyError> store(const fs::path& state_path, const IdentityRecord& identity,
                                        const CustodyContext& context) {
  auto backend = choose_backend(context);
  if (!backend) return std::unexpected(backend.error());
  if (!identity::validate_identity_record(identity) ||
      identity.credential_state != identity::CredentialState::Active) {
    return std::unexpected(CustodyError::Invalid);
  }
  auto custody = Custody::acquire(state_path, false);
  if (!custody) return std::unexpected(custody.error());
  const auto& dir = custody->directory();
  if (auto existing = dir.open_file(custody->name(), false); existing) {
    return std::unexpected(CustodyError::Conflict);
  } else if (existing.error() != CustodyError::Missing) {
    return std::unexpected(existing.error());
  }
  Envelope envelope;
  envelope.pointer = Pointer::make(identity, *backend);
  envelope.identity = identity;
  envelope.generation = 1;
  auto envelope_bytes = encode(envelope);
  if (!envelope_bytes) return std::unexpected(envelope_bytes.error());
  if (*backend == Backend::HeadlessFile) {
    return dir.write(custody->name(), envelope_bytes->span(), true);
  }
  // The item is created and confirmed before the pointer names it, so a failed store leaves
  // nothing behind that would refuse the next one.
  const auto& reference = envelope.pointer.state_reference;
  auto pointer_bytes = encode(envelope.pointer);
  if (!pointer_bytes) return std::unexpected(pointer_bytes.error());
  if (auto created = context.secrets->create(reference, envelope_bytes->span()); !created) {
    return created;
  }
  auto read_back = context.secrets->read(reference);
  if (!read_back || !same_bytes(*read_back, *envelope_bytes)) {
    return std::unexpected(CustodyError::OutcomeUnknown);
  }
  auto written = dir.write(custody->name(), pointer_bytes->span(), true);
  if (!written && written.error() != CustodyError::OutcomeUnknown) {
    // Nothing names the item; take it back so it cannot linger.
    (void)context.secrets->delete_item(reference);
  }
  return written;
}

std::expected<void, CustodyError> replace(const fs::path& state_path,
                                          const IdentityRecord& identity,
                                          std::optional<std::string_view> expected_credential,
                                          const CustodyContext& context) {
  auto custody = Custody::acquire(state_path, false);
  if (!custody) return std::unexpected(custody.error());
  auto envelope = custody->read(context);
  if (!envelope) return std::unexpected(envelope.error());
  if (!identity::validate_identity_record(identity)) return std::unexpected(CustodyError::Invalid);
  if (!identity::validate_identity_transition(envelope->identity, identity, expected_credential)) {
    return std::unexpected(CustodyError::Conflict);
  }
  if (expected_credential &&
      (!envelope->alternate || envelope->alternate->credential != *expected_credential)) {
    return std::unexpected(CustodyError::Conflict);
  }
  identity::wipe_credentials(envelope->identity);
  envelope->identity = identity;
  if (auto raised = raise_generation(*envelope); !raised) return raised;
  return custody->write(*envelope, context);
}

std::expected<IdentityRecord, CustodyError> swap(const fs::path& state_path,
                                                 const AlternateCredential& expected,
                                                 const CustodyContext& context) {
  auto custody = Custody::acquire(state_path, false);
  if (!custody) return std::unexpected(custody.error());
  auto envelope = custody->read(context);
  if (!envelope) return std::unexpected(envelope.error());
  auto& identity = envelope->identity;
  if (identity.credential_state != identity::CredentialState::Active || !envelope->alternate ||
      *envelope->alternate != expected) {
    return std::unexpected(CustodyError::Conflict);
  }
  if (auto valid = validate_alternate(expected, identity.node_id); !valid) {
    return std::unexpected(valid.error());
  }
  const auto now = context.now().to_utc();
  const auto expiry = expected.expires_at();
  if (!expiry || !(now < *expiry)) return std::unexpected(CustodyError::Invalid);
  auto retired = AlternateCredential::make(identity.node_id, identity.credential,
                                           identity.credential_expires_at, now);
  kelvo_support::wipe_string(identity.credential);
  identity.credential = expected.credential;
  identity.credential_expires_at = expected.credential_expires_at;
  kelvo_support::wipe_string(envelope->alternate->credential);
  envelope->alternate = std::move(retired);
  if (auto raised = raise_generation(*envelope); !raised) return std::unexpected(raised.error());
  if (auto written = custody->write(*envelope, context); !written) {
    return std::unexpected(written.error());
  }
  return identity;
}

std::expected<bool, CustodyError> set_alternate_with(
    const fs::path& state_path, const std::optional<AlternateCredential>& alternate,
    const CustodyContext& context) {
  auto custody = Custody::acquire(state_path, false);
  if (!custody) return std::unexpected(custody.error());
  auto envelope = custody->read(context);
  if (!envelope) return std::unexpected(envelope.error());
  if (alternate) {
    if (auto valid = validate_alternate(*alternate, envelope->identity.node_id); !valid) {
      return std::unexpected(valid.error());
    }
  }
  const bool had_one = envelope->alternate.has_value();
  if (had_one) kelvo_support::wipe_string(envelope->alternate->credential);
  envelope->alternate = alternate;
  if (auto raised = raise_generation(*envelope); !raised) return std::unexpected(raised.error());
  if (auto written = custody->write(*envelope, context); !written) {
    return std::unexpected(written.error());
  }
  return had_one;
}

}  // namespace kelvo_agent::linux_state
