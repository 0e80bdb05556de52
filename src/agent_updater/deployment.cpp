#include "agent_updater/deployment.hpp"

#include <sys/file.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_updater::deployment {

using kelvo_support::UniqueFd;
namespace file_access = kelvo_support::file_access;
namespace private_file = kelvo_support::private_file;
using file_access::Kind;

std::string DeploymentError::message() const {
  switch (kind) {
    case DeploymentErrorKind::StateAbsent:
      return "update deployment state is absent";
    case DeploymentErrorKind::StateInvalid:
      return "update deployment state is invalid";
    case DeploymentErrorKind::CurrentMismatch:
      return "current executable link does not match the durable deployment state";
    case DeploymentErrorKind::NoPrevious:
      return "there is no prior executable to roll back to";
    case DeploymentErrorKind::LockHeld:
      return "another updater operation holds the deployment lock";
    case DeploymentErrorKind::StagedMismatch:
      return "staged executable does not match its verified digest or size";
    case DeploymentErrorKind::SequenceNotAdvancing:
      return "signed release sequence " + std::to_string(candidate_sequence) +
             " does not advance active release sequence " + std::to_string(active_sequence);
    case DeploymentErrorKind::HealthCheckFailed:
      return "updated executable failed the bounded local health check";
    case DeploymentErrorKind::Io:
      return "update deployment I/O failed: " + detail;
    case DeploymentErrorKind::InvalidHealthOutput:
      return "updated executable returned invalid health output: " + detail;
    case DeploymentErrorKind::UnsafePath:
      return "updater deployment path is unsafe: " + detail;
  }
  return {};
}

DeploymentError io_error(std::string text) {
  DeploymentError error;
  error.detail = std::move(text);
  return error;
}
DeploymentError io_error(int error_number) {
  return io_error(kelvo_support::os_error_text(error_number));
}
DeploymentError unsafe_path(const fs::path& path) {
  DeploymentError error;
  error.kind = DeploymentErrorKind::UnsafePath;
  error.detail = path.string();
  return error;
}

namespace {

DeploymentError plain(DeploymentErrorKind kind) {
  DeploymentError error;
  error.kind = kind;
  return error;
}

// The system error a file helper's failure stands for in this component's results: its own
// errno, or for a refusal the error the plain system call would have given.
int system_error(const file_access::FileFailure& failure) {
  if (failure.sys_errno != 0) return failure.sys_errno;
  switch (failure.kind) {
    case file_access::FileError::SymbolicLink:
      return ELOOP;
    case file_access::FileError::TooLarge:
      return EFBIG;
    case file_access::FileError::NotRegularFile:
      return EINVAL;
    default:
      return EIO;
  }
}

std::expected<file_access::Status, int> lstat_of(const fs::path& path) {
  auto seen = file_access::status(path);
  if (!seen) return std::unexpected(system_error(seen.error()));
  return *seen;
}

bool same_components(const fs::path& a, const fs::path& b) { return std::ranges::equal(a, b); }

bool valid_executable_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_';
  });
}

constexpr std::string_view kCurrentTemporaryHead = "kelvo-current";

// `.<head>.<uuid>.tmp`, the UUID in its 36-character lower-case spelling: the temporary an
// install (of the executable) or a switch (of `current`) names for itself.
bool install_temporary(std::string_view name, std::string_view head) {
  constexpr std::string_view kTail = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (name.size() != 1 + head.size() + 1 + kUuid + kTail.size() || !name.starts_with('.') ||
      name.substr(1, head.size()) != head || name[1 + head.size()] != '.' ||
      !name.ends_with(kTail)) {
    return false;
  }
  const std::string_view uuid = name.substr(2 + head.size(), kUuid);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// deployment.lock of `root`, opened and found private to `owner`.
std::expected<UniqueFd, DeploymentError> open_lock(const fs::path& root, uid_t owner) {
  const fs::path lock_path = root / "deployment.lock";
  auto lock = file_access::open_lock_file(lock_path, 0600);
  // A failed open is the system's; something opened that is no regular file is the tree's fault.
  if (!lock && lock.error().sys_errno != 0) {
    return std::unexpected(io_error(lock.error().sys_errno));
  }
  if (!lock || (lock->status.mode & 077) != 0 || lock->status.owner != owner) {
    return std::unexpected(unsafe_path(lock_path));
  }
  return std::move(lock->fd);
}

// Removes the entries of `directory` of `kind` that `wanted` names and `owner` owns.
std::size_t remove_matching(const fs::path& directory, Kind kind, uid_t owner, bool aged_only,
                            const std::function<bool(std::string_view)>& wanted) {
  auto entries = file_access::list_directory(directory);
  if (!entries) return 0;
  const std::int64_t now = kelvo_support::Timestamp::now().unix_seconds();
  std::size_t removed = 0;
  for (const file_access::Entry& entry : *entries) {
    if (entry.kind != kind || !wanted(entry.name)) continue;
    const fs::path path = directory / entry.name;
    auto seen = file_access::status(path);
    if (!seen || seen->kind != kind || seen->owner != owner) continue;
    // Without a lock to tell a live install from a dead one: an install holds its copy for the
    // seconds a copy takes.
    if (aged_only && now - seen->modified_seconds <= private_file::kLocklessAgeSeconds) continue;
    if (auto gone = file_access::remove_file(path); gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t DeploymentManager::sweep_install_temporaries() const {
  auto lock = open_lock(paths_.root, owner_uid_);
  if (!lock) return 0;
  bool aged_only = false;
  if (auto locked = kelvo_support::lock_within(lock->get(), std::chrono::milliseconds(0));
      !locked) {
    if (locked.error().busy || !private_file::lock_unavailable(locked.error().error_number)) {
      return 0;
    }
    aged_only = true;
  }
  // The lock goes with the descriptor, when `lock` does.
  std::size_t removed = remove_matching(
      paths_.current.parent_path(), Kind::SymbolicLink, owner_uid_, aged_only,
      [](std::string_view name) { return install_temporary(name, kCurrentTemporaryHead); });
  auto versions = file_access::list_directory(paths_.versions);
  if (!versions) return removed;
  for (const file_access::Entry& version : *versions) {
    if (version.kind != Kind::Directory) continue;
    removed += remove_matching(
        paths_.versions / version.name, Kind::Regular, owner_uid_, aged_only,
        [this](std::string_view name) { return install_temporary(name, paths_.executable_name); });
  }
  return removed;
}

bool lowercase_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

DeploymentLock::~DeploymentLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

DeploymentReceipt receipt(std::string_view outcome, const DeploymentState& state, bool changed) {
  DeploymentReceipt out{.outcome = std::string(outcome),
                        .agent_version = state.active.agent_version,
                        .release_sequence = state.active.release_sequence,
                        .sha256 = state.active.sha256,
                        .previous_version = std::nullopt,
                        .previous_release_sequence = std::nullopt,
                        .changed = changed};
  if (state.previous) {
    out.previous_version = state.previous->agent_version;
    out.previous_release_sequence = state.previous->release_sequence;
  }
  return out;
}

std::expected<DeploymentManager, DeploymentError> DeploymentManager::create(
    DeploymentPaths paths, StepObserver observer, DurabilityObserver durability) {
  if (!valid_executable_name(paths.executable_name)) {
    return std::unexpected(unsafe_path(paths.executable_name));
  }
  auto versions = lstat_of(paths.versions);
  if (!versions) return std::unexpected(io_error(versions.error()));
  if (versions->kind != Kind::Directory || (versions->mode & 022) != 0) {
    return std::unexpected(unsafe_path(paths.versions));
  }
  auto root = lstat_of(paths.root);
  if (!root) return std::unexpected(io_error(root.error()));
  if (root->kind != Kind::Directory || (root->mode & 077) != 0) {
    return std::unexpected(unsafe_path(paths.root));
  }
  versions = lstat_of(paths.versions);
  if (!versions) return std::unexpected(io_error(versions.error()));
  root = lstat_of(paths.root);
  if (!root) return std::unexpected(io_error(root.error()));
  if (versions->owner != root->owner) return std::unexpected(unsafe_path(paths.root));
  if (!same_components(paths.state.parent_path(), paths.root)) {
    return std::unexpected(unsafe_path(paths.state));
  }
  if (!same_components(paths.current.parent_path(), paths.versions.parent_path())) {
    return std::unexpected(unsafe_path(paths.current));
  }
  const uid_t owner = versions->owner;
  return DeploymentManager(std::move(paths), owner, std::move(observer), std::move(durability));
}

std::expected<DeploymentLock, DeploymentError> DeploymentManager::acquire_lock() const {
  auto lock = open_lock(paths_.root, owner_uid_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  UniqueFd fd = std::move(*lock);
  if (auto locked = kelvo_support::lock_within(fd.get(), std::chrono::milliseconds(0)); !locked) {
    if (locked.error().busy) return std::unexpected(plain(DeploymentErrorKind::LockHeld));
    return std::unexpected(io_error(locked.error().error_number));
  }
  return DeploymentLock(fd.release());
}

std::expected<std::optional<DeploymentState>, DeploymentError> DeploymentManager::load_state()
    const {
  const uid_t owners[] = {owner_uid_};
  auto text = file_access::read_file(
      paths_.state, {.max_bytes = kMaxStateBytes, .owners = owners, .private_mode = true});
  if (!text) {
    if (text.error().kind == file_access::FileError::NotFound) {
      return std::optional<DeploymentState>{};
    }
    // A failed open (a link is not followed) is the system's error; the rest is the file's.
    if (text.error().sys_errno != 0) return std::unexpected(io_error(text.error().sys_errno));
    return std::unexpected(io_error("deployment state is not a private bounded regular file"));
  }
  auto state = kelvo_support::json::read<DeploymentState>(*text);
  // The reader's text rides in the I/O variant: callers treat it as a general failure.
  if (!state) return std::unexpected(io_error("deployment state: " + state.error().to_string()));
  if (auto valid = validate_state(*state, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return std::unexpected(valid.error());
  }
  return std::optional<DeploymentState>(std::move(*state));
}

std::expected<void, DeploymentError> DeploymentManager::store_state(
    const DeploymentState& state) const {
  if (auto valid = validate_state(state, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return valid;
  }
  for (const DeployedArtifact* artifact :
       {&state.active, state.previous ? &*state.previous : nullptr,
        state.pending ? &*state.pending : nullptr}) {
    if (artifact != nullptr && !kelvo_support::text::valid_utf8(artifact->path)) {
      return std::unexpected(io_error("path contains invalid UTF-8 characters"));
    }
  }
  const std::string text = kelvo_support::json::write(state) + "\n";
  auto written = kelvo_support::private_file::write_durable(
      paths_.state, text,
      {.directory_may_be_link = true, .before_move = [&](int, const std::string&) {
         step("record-written");
         return 0;
       }});
  if (!written) return std::unexpected(io_error(written.error().sys_errno));
  step("record-renamed");
  if (written->durability_in_doubt() && durability_) durability_(paths_.state, *written);
  return {};
}

std::expected<fs::path, DeploymentError> DeploymentManager::current_target() const {
  auto link = lstat_of(paths_.current);
  if (!link) return std::unexpected(io_error(link.error()));
  if (link->kind != Kind::SymbolicLink) return std::unexpected(unsafe_path(paths_.current));
  auto resolved = file_access::resolve(paths_.current / paths_.executable_name);
  if (!resolved) return std::unexpected(io_error(system_error(resolved.error())));
  const fs::path target = std::move(*resolved);
  if (auto valid = validate_executable(target, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return std::unexpected(valid.error());
  }
  return target;
}

std::expected<void, DeploymentError> DeploymentManager::require_current(
    const fs::path& executable) const {
  auto target = current_target();
  if (!target) return std::unexpected(target.error());
  if (!same_components(*target, executable)) {
    return std::unexpected(plain(DeploymentErrorKind::CurrentMismatch));
  }
  return {};
}

std::expected<void, DeploymentError> DeploymentManager::switch_current(
    const fs::path& executable) const {
  if (auto valid =
          validate_executable(executable, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return valid;
  }
  const fs::path directory = executable.parent_path();
  if (directory.empty() || directory == executable) {
    return std::unexpected(unsafe_path(executable));
  }
  if (auto link = lstat_of(paths_.current); link && link->kind != Kind::SymbolicLink) {
    return std::unexpected(unsafe_path(paths_.current));
  }
  const fs::path parent = paths_.current.parent_path();
  if (parent.empty() || !lstat_of(parent)) return std::unexpected(unsafe_path(paths_.current));
  // Made beside the link and renamed over it, so a reader sees the old target or the new one.
  auto switched = file_access::replace_link(
      paths_.current, directory,
      {.temporary_name = "." + std::string(kCurrentTemporaryHead) + "." +
                         kelvo_support::Uuid::generate_v4().to_string() + ".tmp",
       .before_move = [this] { step("link-created"); }});
  if (!switched) return std::unexpected(io_error(system_error(switched.error())));
  step("link-renamed");
  return {};
}

std::expected<void, DeploymentError> validate_directory(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(io_error(st.error()));
  if (st->kind != Kind::Directory || (st->mode & 022) != 0) {
    return std::unexpected(unsafe_path(path));
  }
  return {};
}

std::expected<void, DeploymentError> validate_executable(const fs::path& path,
                                                         const fs::path& versions, uid_t owner,
                                                         std::string_view executable_name) {
  auto resolved_versions = file_access::resolve(versions);
  if (!resolved_versions) return std::unexpected(io_error(system_error(resolved_versions.error())));
  auto resolved = file_access::resolve(path);
  if (!resolved) return std::unexpected(io_error(system_error(resolved.error())));
  const fs::path& canonical_versions = *resolved_versions;
  const fs::path& canonical = *resolved;
  auto st = lstat_of(path);
  if (!st) return std::unexpected(io_error(st.error()));
  const bool below = std::mismatch(canonical_versions.begin(), canonical_versions.end(),
                                   canonical.begin(), canonical.end())
                             .first == canonical_versions.end() &&
                     canonical != canonical_versions;
  const std::string last = canonical.filename().string();
  const bool ok = st->kind == Kind::Regular && (st->mode & 022) == 0 && st->owner == owner &&
                  below && kelvo_support::text::valid_utf8(last) && last == executable_name;
  if (!ok) return std::unexpected(unsafe_path(path));
  return {};
}

std::expected<void, DeploymentError> validate_artifact(const DeployedArtifact& artifact,
                                                       const fs::path& versions, uid_t owner,
                                                       std::string_view executable_name) {
  const bool fields_ok = !artifact.agent_version.empty() && artifact.agent_version.size() <= 120 &&
                         artifact.release_sequence <= kMaxReleaseSequence &&
                         lowercase_hex(artifact.source_sha, 40) &&
                         lowercase_hex(artifact.sha256, 64) && !artifact.path.empty();
  if (!fields_ok) return std::unexpected(plain(DeploymentErrorKind::StateInvalid));
  if (auto valid = validate_executable(artifact.path, versions, owner, executable_name); !valid) {
    return valid;
  }
  auto digest = sha256_file(artifact.path);
  if (!digest) return std::unexpected(io_error(digest.error()));
  if (*digest != artifact.sha256) return std::unexpected(plain(DeploymentErrorKind::StateInvalid));
  return {};
}

std::expected<void, DeploymentError> validate_state(const DeploymentState& state,
                                                    const fs::path& versions, uid_t owner,
                                                    std::string_view executable_name) {
  if (state.schema_version != kStateTag) {
    return std::unexpected(plain(DeploymentErrorKind::StateInvalid));
  }
  const bool activating = state.phase == DeploymentPhase::Activating;
  if (activating != state.pending.has_value()) {
    return std::unexpected(plain(DeploymentErrorKind::StateInvalid));
  }
  if (auto v = validate_artifact(state.active, versions, owner, executable_name); !v) return v;
  if (state.previous) {
    if (auto v = validate_artifact(*state.previous, versions, owner, executable_name); !v) {
      return v;
    }
  }
  if (activating) {
    if (auto v = validate_artifact(*state.pending, versions, owner, executable_name); !v) {
      return v;
    }
  }
  return {};
}

std::expected<std::string, int> sha256_from(int fd) {
  kelvo_support::crypto::Sha256 hasher;
  std::vector<std::uint8_t> buffer(65'536);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
  }
  const auto digest = hasher.finish();
  return kelvo_support::hex::encode(digest);
}

std::expected<std::string, int> sha256_file(const fs::path& path) {
  // Read in blocks, so an executable of any size takes one buffer.
  auto file = file_access::open_to_read(path, {.max_bytes = SIZE_MAX});
  if (!file) return std::unexpected(system_error(file.error()));
  return sha256_from(file->fd.get());
}

std::expected<void, int> copy_private_executable(const fs::path& from, const fs::path& to) {
  auto source = file_access::open_to_read(from, {.max_bytes = SIZE_MAX});
  if (!source) return std::unexpected(system_error(source.error()));
  auto destination = file_access::create_file(to, 0755);
  if (!destination) return std::unexpected(system_error(destination.error()));
  for (;;) {
    const ssize_t sent =
        ::sendfile(destination->get(), source->fd.get(), nullptr, std::size_t{1} << 20);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (sent == 0) break;
  }
  if (::fsync(destination->get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> install_staged(const fs::path& copy, const fs::path& executable) {
  auto moved = file_access::move(copy, executable, {.sync_directory = true});
  if (!moved) return std::unexpected(system_error(moved.error()));
  return {};
}

}  // namespace kelvo_agent_updater::deployment
