#include "theater_policy/file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/hex.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_theater_policy {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using kelvo_support::UniqueFd;

constexpr auto kLockWait = std::chrono::milliseconds(250);
constexpr std::string_view kUnsafe = "theater_policy_unsafe_path";
constexpr std::string_view kUnwritable = "theater_policy_unwritable";
constexpr std::string_view kInvalid = "theater_policy_invalid";

std::unexpected<PolicyError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(PolicyError(code, message));
}

PolicyResult<void> write_lock_contents(int fd) {
  std::string_view rest = kLockContents;
  while (!rest.empty()) {
    const auto written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      return fail(kUnwritable, written < 0 ? std::strerror(errno) : "failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return fail(kUnwritable, std::strerror(errno));
  return {};
}

PolicyResult<void> check_revision_room(std::uint64_t revision) {
  if (revision >= kMaxSafeInteger) return fail(kInvalid, "the policy revision is exhausted");
  return {};
}

}  // namespace

PolicyResult<void> acquire_lock(int fd, bool exclusive) {
  const auto locked = kelvo_support::lock_within(
      fd, kLockWait, exclusive ? kelvo_support::LockKind::Exclusive : kelvo_support::LockKind::Shared);
  if (locked) return {};
  if (locked.error().busy) {
    return fail("theater_policy_busy", "another process is updating the Theater permission record");
  }
  return fail(kUnsafe, std::string("the policy lock could not be acquired: ") +
                           std::strerror(locked.error().error_number));
}

PolicyResult<void> validate_lock(int fd, const fs::path& path) {
  if (auto checked = validate_open_private_file(fd, path, kLockContents.size()); !checked) {
    return checked;
  }
  UniqueFd second(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!second.valid() || ::lseek(second.get(), 0, SEEK_SET) != 0) {
    return fail(kUnsafe, std::strerror(errno));
  }
  std::array<char, kLockContents.size() + 1> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto got = ::read(second.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(kUnsafe, std::strerror(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (std::string_view(buffer.data(), filled) != kLockContents) {
    return fail(kUnsafe, "the permanent policy lock has unexpected contents");
  }
  return {};
}

PolicyResult<void> require_expected(const PolicyVersion& current, const PolicyVersion& seen) {
  if (current != seen) {
    return fail("theater_policy_stale",
                "the Theater permission record changed; review the current choices");
  }
  return {};
}

PolicyResult<fs::path> FileStore::default_path(const kelvo_support::environment::EnvLookup& env) {
  const auto support = personal_support_directory(env);
  if (!support) return fail(kUnsafe, "the personal support directory is unavailable");
  return *support / "config/theater";
}

PolicyResult<PolicyView> FileStore::read() const {
  const auto resolved = resolve_existing_directory(directory_);
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved) return missing_view();
  const auto lock_path = **resolved / kLockName;
  const auto record_path = **resolved / kRecordName;
  const auto lock_exists = path_exists(lock_path);
  if (!lock_exists) return std::unexpected(lock_exists.error());
  const auto record_exists = path_exists(record_path);
  if (!record_exists) return std::unexpected(record_exists.error());
  if (!*lock_exists) {
    if (*record_exists) return fail(kInvalid, "the policy exists without its permanent lock file");
    return missing_view();
  }
  auto lock = open_existing_private_file(lock_path, true, kLockContents.size());
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto taken = acquire_lock(lock->get(), false); !taken) return std::unexpected(taken.error());
  if (auto sound = validate_lock(lock->get(), lock_path); !sound) {
    return std::unexpected(sound.error());
  }
  const auto still_there = path_exists(record_path);
  if (!still_there) return std::unexpected(still_there.error());
  if (!*still_there) return fail(kInvalid, "the initialized policy record is missing");
  auto configured = read_configured(record_path);
  if (!configured) return std::unexpected(std::move(configured.error()));
  return std::move(configured->view);
}

PolicyResult<PolicyPreview> FileStore::preview(const PolicyVersion& seen,
                                               PolicyInput proposed) const {
  const auto current = read();
  if (!current) return std::unexpected(current.error());
  return preview_against(current->version, seen, std::move(proposed));
}

PolicyResult<CommitLock> FileStore::open_commit_lock() const {
  if (!directory_.is_absolute()) {
    return fail(kUnsafe, "the Theater policy directory must be absolute");
  }
  // Parents are made private too: each missing level is created with 0700.
  std::vector<fs::path> missing;
  for (auto level = directory_; !level.empty() && level != level.root_path();
       level = level.parent_path()) {
    const auto probe = file_access::status(level);
    if (probe || probe.error().kind != file_access::FileError::NotFound) break;
    missing.push_back(level);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // One made meanwhile by another is judged by the checks below like any other.
    auto made = file_access::make_directory(*it, {.mode = 0700, .parents = false, .fresh = true});
    if (!made && made.error().sys_errno != EEXIST) {
      return fail(kUnwritable, made.error().sys_errno != 0 ? std::strerror(made.error().sys_errno)
                                                           : file_access::describe(made.error()));
    }
  }
  if (auto checked = validate_private_directory(directory_); !checked) {
    return std::unexpected(checked.error());
  }
  const auto resolved = resolve_existing_directory(directory_);
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved) return fail(kUnsafe, "the Theater policy directory disappeared");
  const auto lock_path = **resolved / kLockName;
  auto made = file_access::open_file(
      lock_path, {.write = true, .create = true, .exclusive = true, .mode = 0600});
  if (!made) {
    if (made.error().sys_errno != EEXIST) {
      return fail(kUnwritable,
                  std::string("the permanent policy lock could not be created: ") +
                      (made.error().sys_errno != 0 ? std::strerror(made.error().sys_errno)
                                                   : file_access::describe(made.error())));
    }
    auto existing = open_existing_private_file(lock_path, true, kLockContents.size());
    if (!existing) return std::unexpected(std::move(existing.error()));
    return CommitLock{.directory = **resolved, .file = std::move(*existing), .created = false};
  }
  UniqueFd created = std::move(*made);
  if (auto written = write_lock_contents(created.get()); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = sync_directory(**resolved, false); !synced) {
    return std::unexpected(synced.error());
  }
  return CommitLock{.directory = **resolved, .file = std::move(created), .created = true};
}

PolicyResult<PolicyView> FileStore::commit(const PolicyVersion& seen, PolicyInput proposed,
                                           std::string_view card_sha256, bool acknowledged) const {
  if (!acknowledged) {
    return fail("theater_policy_acknowledgement_required",
                "the rendered Theater permission card must be acknowledged");
  }
  if (card_sha256.size() != 64 || !kelvo_support::hex::is_lower_hex(card_sha256)) {
    return fail("theater_policy_card_stale",
                "the permission card digest is not a lowercase sha256");
  }
  auto normalized = normalize_for_record(std::move(proposed));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  if (render_card(*normalized).sha256 != card_sha256) {
    return fail("theater_policy_card_stale",
                "the permission choices differ from the acknowledged card");
  }
  const auto read_first = read();
  if (!read_first) return std::unexpected(read_first.error());
  if (auto expected = require_expected(read_first->version, seen); !expected) {
    return std::unexpected(expected.error());
  }
  if (auto room = check_revision_room(read_first->version.revision); !room) {
    return std::unexpected(room.error());
  }
  const auto next_revision = read_first->version.revision + 1;

  auto lock = open_commit_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto lock_path = lock->directory / kLockName;
  const auto record_path = lock->directory / kRecordName;
  if (auto taken = acquire_lock(lock->file.get(), true); !taken) {
    return std::unexpected(taken.error());
  }
  if (auto sound = validate_lock(lock->file.get(), lock_path); !sound) {
    return std::unexpected(sound.error());
  }
  const auto record_exists = path_exists(record_path);
  if (!record_exists) return std::unexpected(record_exists.error());
  ConfiguredRecord current{.view = missing_view(), .recovery_incarnation_id = std::nullopt};
  if (*record_exists) {
    auto configured = read_configured(record_path);
    if (!configured) return std::unexpected(std::move(configured.error()));
    current = std::move(*configured);
  } else if (!lock->created) {
    return fail(kInvalid, "the initialized policy record was deleted");
  }
  if (auto expected = require_expected(current.view.version, seen); !expected) {
    return std::unexpected(expected.error());
  }
  if (auto room = check_revision_room(current.view.version.revision); !room) {
    return std::unexpected(room.error());
  }
  if (current.view.version.revision + 1 != next_revision) {
    return fail("theater_policy_stale",
                "the Theater permission record changed while it was reviewed");
  }
  const PolicyRecord record{
      .schema_version = std::string(current.recovery_incarnation_id ? kRecordV2 : kRecordV1),
      .revision = next_revision,
      .recovery_incarnation_id = current.recovery_incarnation_id,
      .policy = std::move(*normalized)};
  const auto bytes = serialize_record(record);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto sound = validate_lock(lock->file.get(), lock_path); !sound) {
    return std::unexpected(sound.error());
  }
  if (auto replaced = replace_record(lock->directory, record_path, *bytes); !replaced) {
    return std::unexpected(replaced.error());
  }
  return view_from_record(record, sha256_hex(*bytes));
}

}  // namespace kelvo_theater_policy
