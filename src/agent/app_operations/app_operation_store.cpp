#include "agent/app_operations/app_operation_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/private_file.hpp"
#include "support/uuid.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_store {

namespace {

using kelvo_support::UniqueFd;
namespace file_access = kelvo_support::file_access;

enum class Access { Read, ReadWrite };

std::unexpected<StoreError> store_fail(StoreError error) { return std::unexpected(error); }

// Not valid when there is no regular file at the name to open.
UniqueFd open_existing_file(const fs::path& path, Access access) {
  auto opened = file_access::open_file(path, {.write = access == Access::ReadWrite});
  return opened ? std::move(*opened) : UniqueFd();
}

// Busy when something already holds the name.
StoreResult<UniqueFd> create_new_file(const fs::path& path) {
  auto made = file_access::open_file(
      path, {.write = true, .create = true, .exclusive = true, .mode = 0600});
  if (made) return std::move(*made);
  return store_fail(made.error().sys_errno == EEXIST ? StoreError::Busy : StoreError::Invalid);
}

// 0: absent, 1: present, -1: status error other than not-found.
int store_presence(const fs::path& path) {
  const auto seen = file_access::status(path);
  if (seen) return 1;
  return seen.error().kind == file_access::FileError::NotFound ? 0 : -1;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads from offset 0, at most `limit` bytes.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  // Sized from the file rather than the bound: zero-filling megabytes on every read of a small
  // journal cost more than the read itself. A file that grows meanwhile still reads to the bound.
  struct stat st {};
  std::size_t guess = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) guess = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  out.resize(std::min(limit, guess));
  std::size_t done = 0;
  while (done < limit) {
    if (done == out.size()) out.resize(std::min(limit, out.size() * 2));
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

bool check_private_directory(const fs::path& dir) {
  const auto seen = file_access::status(dir);
  return seen && seen->kind == file_access::Kind::Directory && seen->mode == 0700 &&
         seen->owner == ::geteuid();
}

bool validate_file(int fd, const fs::path& path, std::uint64_t max_length) {
  struct stat open_st {};
  if (::fstat(fd, &open_st) != 0) return false;
  const auto named = file_access::status(path);
  if (!named || named->kind != file_access::Kind::Regular) return false;
  if (!S_ISREG(open_st.st_mode)) return false;
  if ((open_st.st_mode & 0777) != 0600) return false;
  if (open_st.st_uid != ::geteuid()) return false;
  if (open_st.st_nlink != 1) return false;
  if (open_st.st_dev != named->identity.device || open_st.st_ino != named->identity.inode) {
    return false;
  }
  return static_cast<std::uint64_t>(open_st.st_size) <= max_length;
}

bool sync_directory(const fs::path& dir) {
  auto fd = file_access::open_directory(dir, file_access::Links::Follow);
  return fd && ::fsync(fd->get()) == 0;
}

bool lock_body_ok(int fd, const fs::path& path, std::string_view body) {
  if (!validate_file(fd, path, body.size())) return false;
  auto got = read_up_to(fd, body.size() + 1);
  return got && *got == body;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view head = ".operations-";
  constexpr std::string_view tail = ".tmp";
  if (name.size() != head.size() + 36 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  const std::string_view middle = name.substr(head.size(), 36);
  auto parsed = kelvo_support::Uuid::parse(middle);
  return parsed && parsed->to_string() == middle;
}

// A crash between creating a temporary and renaming it leaves one behind; under the held lock
// nobody else can be writing it, so a private file of that exact name goes.
void remove_stale_temporaries(const fs::path& dir) {
  const auto listing = file_access::list_directory(dir);
  if (!listing) return;
  bool removed = false;
  for (const auto& entry : *listing) {
    if (!is_temporary_name(entry.name)) continue;
    const fs::path path = dir / entry.name;
    UniqueFd fd = open_existing_file(path, Access::Read);
    if (!fd.valid() || !validate_file(fd.get(), path, kMaxStoredBytes)) continue;
    if (file_access::remove_file(path).value_or(false)) removed = true;
  }
  if (removed) sync_directory(dir);
}

// A crash between creating the lock file and writing its body leaves it empty.
StoreResult<void> repair_empty_lock(const fs::path& dir) {
  const fs::path path = dir / kLockName;
  UniqueFd fd = open_existing_file(path, Access::ReadWrite);
  if (!fd.valid() || !validate_file(fd.get(), path, kLockBody.size()))
    return store_fail(StoreError::Invalid);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return store_fail(StoreError::Invalid);
  if (st.st_size != 0) return {};
  if (!write_all(fd.get(), kLockBody) || ::fsync(fd.get()) != 0)
    return store_fail(StoreError::Unavailable);
  return {};
}

}  // namespace

std::string_view store_error_text(StoreError error) {
  switch (error) {
    case StoreError::Invalid:
      return "the app operation store is not in a state it accepts";
    case StoreError::Busy:
      return "the app operation store is held by another holder";
    case StoreError::TooLarge:
      return "the content is outside the store's size bound";
    case StoreError::Unavailable:
      return "the app operation store could not write";
    case StoreError::Uncertain:
      return "the app operation store cannot tell what is on disk";
  }
  return "the app operation store is not in a state it accepts";
}

StoreResult<void> validate_ancestors(const fs::path& path) {
  if (!path.is_absolute()) return store_fail(StoreError::Invalid);
  fs::path prefix;
  for (const auto& part : path) {
    if (part == "/") {
      prefix = "/";
    } else if (part.empty() || part == "." || part == "..") {
      if (part.empty()) continue;  // a trailing separator
      return store_fail(StoreError::Invalid);
    } else {
      prefix /= part;
    }
    const auto seen = file_access::status(prefix);
    if (!seen || seen->kind != file_access::Kind::Directory) return store_fail(StoreError::Invalid);
  }
  return {};
}

StoreResult<void> ensure_directory(const fs::path& directory) {
  const fs::path parent = directory.parent_path();
  if (parent.empty() || !directory.has_filename()) return store_fail(StoreError::Invalid);
  if (auto ok = validate_ancestors(parent); !ok) return ok;
  // Fresh, so a directory already there is told apart from one made now, whose parent is synced.
  if (auto made =
          file_access::make_directory(directory, {.mode = 0700, .parents = false, .fresh = true})) {
    if (!sync_directory(parent)) return store_fail(StoreError::Unavailable);
  } else if (made.error().sys_errno != EEXIST) {
    return store_fail(StoreError::Invalid);
  }
  if (auto ok = validate_ancestors(directory); !ok) return ok;
  if (!check_private_directory(directory)) return store_fail(StoreError::Invalid);
  return {};
}

StoreResult<std::string> read_private(const fs::path& path, std::size_t max_length) {
  UniqueFd fd = open_existing_file(path, Access::Read);
  if (!fd.valid() || !validate_file(fd.get(), path, max_length))
    return store_fail(StoreError::Invalid);
  auto bytes = read_up_to(fd.get(), max_length + 1);
  if (!bytes || !validate_file(fd.get(), path, max_length) || bytes->size() > max_length) {
    return store_fail(StoreError::Invalid);
  }
  return std::move(*bytes);
}

StoreResult<LifetimeLock> LifetimeLock::open(const fs::path& path, bool create,
                                             std::uint64_t size_bound) {
  UniqueFd fd;
  if (create) {
    auto made = create_new_file(path);
    if (!made) return std::unexpected(made.error());
    fd = std::move(*made);
  } else {
    fd = open_existing_file(path, Access::Read);
    if (!fd.valid()) return store_fail(StoreError::Invalid);
  }
  if (auto locked = kelvo_support::lock_within(fd.get(), std::chrono::seconds(1)); !locked) {
    return store_fail(locked.error().busy ? StoreError::Busy : StoreError::Invalid);
  }
  if (!validate_file(fd.get(), path, size_bound)) return store_fail(StoreError::Invalid);
  return LifetimeLock(std::move(fd), size_bound);
}

StoreResult<CoordinationLock> CoordinationLock::acquire(const fs::path& state_directory) {
  if (auto ok = validate_ancestors(state_directory); !ok) return std::unexpected(ok.error());
  if (!check_private_directory(state_directory)) return store_fail(StoreError::Invalid);
  const fs::path path = state_directory / kCoordinationName;
  const int present = store_presence(path);
  if (present < 0) return store_fail(StoreError::Invalid);
  auto lock = LifetimeLock::open(path, present == 0, kCoordinationBody.size());
  if (!lock) return std::unexpected(lock.error());
  if (present == 0) {
    if (!write_all(lock->fd(), kCoordinationBody) || ::fsync(lock->fd()) != 0) {
      return store_fail(StoreError::Uncertain);
    }
  } else {
    if (!lock_body_ok(lock->fd(), path, kCoordinationBody)) return store_fail(StoreError::Invalid);
    if (::fsync(lock->fd()) != 0) return store_fail(StoreError::Uncertain);
  }
  if (!sync_directory(state_directory)) return store_fail(StoreError::Uncertain);
  if (!lock_body_ok(lock->fd(), path, kCoordinationBody)) return store_fail(StoreError::Uncertain);
  return CoordinationLock(std::move(*lock));
}

StoreResult<void> OperationFile::check_lock() const {
  if (auto ok = validate_ancestors(directory_); !ok) return store_fail(StoreError::Invalid);
  if (!check_private_directory(directory_)) return store_fail(StoreError::Invalid);
  if (!lock_body_ok(lock_.fd(), directory_ / kLockName, kLockBody)) {
    return store_fail(StoreError::Invalid);
  }
  return {};
}

StoreResult<OpenedFile> OperationFile::open(const fs::path& directory,
                                            const InitialContent& initial) {
  if (auto ok = ensure_directory(directory); !ok) return std::unexpected(ok.error());
  const int lock_present = store_presence(directory / kLockName);
  const int journal_present = store_presence(directory / kJournalName);
  if (lock_present < 0 || journal_present < 0) return store_fail(StoreError::Invalid);
  // A lone journal is refused; a lone lock is what an interrupted first initialisation leaves,
  // and it holds no journal.
  if (journal_present == 1 && lock_present == 0) return store_fail(StoreError::Invalid);
  const bool created = lock_present == 0;
  auto lock = LifetimeLock::open(directory / kLockName, created, kLockBody.size());
  if (!lock) return std::unexpected(lock.error());
  OperationFile file(directory, std::move(*lock));
  if (created) {
    if (!write_all(file.lock_.fd(), kLockBody) || ::fsync(file.lock_.fd()) != 0 ||
        !sync_directory(directory)) {
      return store_fail(StoreError::Unavailable);
    }
  } else {
    if (auto ok = repair_empty_lock(directory); !ok) return std::unexpected(ok.error());
    remove_stale_temporaries(directory);
  }
  if (auto ok = file.check_lock(); !ok) return store_fail(StoreError::Invalid);
  if (journal_present == 1) {
    const auto before = file.journal_identity();
    auto bytes = read_private(directory / kJournalName, kMaxStoredBytes);
    if (!bytes) return std::unexpected(bytes.error());
    file.content_.assign(*bytes);
    if (before && before == file.journal_identity()) file.known_ = before;
    return OpenedFile{std::move(file), std::move(*bytes)};
  }
  if (!initial) return store_fail(StoreError::Invalid);
  auto first = initial();
  if (!first) return std::unexpected(first.error());
  if (auto ok = file.replace(*first, true); !ok) return std::unexpected(ok.error());
  return OpenedFile{std::move(file), std::move(*first)};
}

StoreResult<ExistingDirectory> OperationFile::open_existing(const fs::path& directory) {
  const int dir_present = store_presence(directory);
  if (dir_present == 0) return ExistingAbsent{};
  if (dir_present < 0) return store_fail(StoreError::Invalid);
  if (auto ok = validate_ancestors(directory); !ok) return std::unexpected(ok.error());
  if (!check_private_directory(directory)) return store_fail(StoreError::Invalid);
  const int lock_present = store_presence(directory / kLockName);
  std::optional<LifetimeLock> held;
  if (lock_present == 1) {
    // Leftovers of a crash are cleared under the lock before the listing is judged.
    auto lock = LifetimeLock::open(directory / kLockName, false, kLockBody.size());
    if (!lock) return std::unexpected(lock.error());
    held.emplace(std::move(*lock));
    if (auto ok = repair_empty_lock(directory); !ok) return std::unexpected(ok.error());
    remove_stale_temporaries(directory);
  }
  if (auto ok = require_known_entries(directory); !ok) return std::unexpected(ok.error());
  const int journal_present = store_presence(directory / kJournalName);
  if (lock_present < 0 || journal_present < 0) return store_fail(StoreError::Invalid);
  if (lock_present == 0 && journal_present == 0) return ExistingEmpty{};
  if (journal_present == 0) return ExistingLockOnly{};
  if (lock_present == 0) {
    auto bytes = read_private(directory / kJournalName, kMaxStoredBytes);
    if (!bytes) return std::unexpected(bytes.error());
    return ExistingJournalOnly{std::move(*bytes)};
  }
  OperationFile file(directory, std::move(*held));
  if (auto ok = file.check_lock(); !ok) return std::unexpected(ok.error());
  const auto before = file.journal_identity();
  auto bytes = read_private(directory / kJournalName, kMaxStoredBytes);
  if (!bytes) return std::unexpected(bytes.error());
  file.content_.assign(*bytes);
  if (before && before == file.journal_identity()) file.known_ = before;
  return ExistingPresent{std::move(file), std::move(*bytes)};
}

StoreResult<void> OperationFile::replace(std::string_view bytes, bool require_absent) {
  ran_out_ = false;
  if (bytes.size() > kMaxStoredBytes) return store_fail(StoreError::TooLarge);
  if (auto ok = check_lock(); !ok) return ok;
  const fs::path target = directory_ / kJournalName;
  if (require_absent && store_presence(target) != 0) return store_fail(StoreError::Invalid);
  namespace private_file = kelvo_support::private_file;
  // The journal sweeps temporaries of its own name under its lock.
  auto written = private_file::write_durable(
      target, bytes,
      {.directory_may_be_link = true,
       .before_move =
           [&](int fd, const std::string& temporary) {
             return validate_file(fd, directory_ / temporary, kMaxStoredBytes) &&
                            check_lock().has_value()
                        ? 0
                        : EINVAL;
           },
       .temporary_name = ".operations-" + kelvo_support::Uuid::generate_v4().to_string() + ".tmp"});
  if (!written) {
    switch (written.error().step) {
      case private_file::WriteStep::Check:
        return store_fail(StoreError::Invalid);
      case private_file::WriteStep::Move:
        uncertain_ = true;
        return store_fail(StoreError::Uncertain);
      case private_file::WriteStep::Deadline:
        // Given up before the rename: the journal's content did not change.
        ran_out_ = true;
        return store_fail(StoreError::Unavailable);
      default:
        return store_fail(StoreError::Unavailable);
    }
  }
  uncertain_ = true;
  // The journal answers for what survives a crash: a new file not yet durable is in doubt.
  if (written->durability_in_doubt() || !check_lock()) return store_fail(StoreError::Uncertain);
  // The journal's name must now hold the very file written and synced above; reading megabytes
  // back would tell no more.
  const auto now = journal_identity();
  if (!now || now->device != static_cast<std::uint64_t>(written->identity.device) ||
      now->inode != static_cast<std::uint64_t>(written->identity.inode) ||
      now->size != static_cast<std::int64_t>(bytes.size())) {
    return store_fail(StoreError::Uncertain);
  }
  known_ = now;
  content_.assign(bytes);
  uncertain_ = false;
  return {};
}

OperationFile::Content& OperationFile::Content::operator=(Content&& other) noexcept {
  if (this != &other) {
    kelvo_support::wipe_string(bytes_);
    bytes_ = std::exchange(other.bytes_, std::string());
  }
  return *this;
}

OperationFile::Content::~Content() { kelvo_support::wipe_string(bytes_); }

void OperationFile::Content::assign(std::string_view bytes) {
  // The buffer is reused: only what the new bytes do not overwrite needs clearing.
  if (bytes.size() < bytes_.size()) {
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(bytes.size()), bytes_.end(), '\0');
  }
  if (bytes.size() > bytes_.capacity()) kelvo_support::wipe_string(bytes_);
  bytes_.assign(bytes);
}

std::optional<OperationFile::Identity> OperationFile::journal_identity() const {
  const auto st = file_access::status(directory_ / kJournalName);
  if (!st) return std::nullopt;
  if (st->kind != file_access::Kind::Regular || (st->mode & 0777) != 0600 ||
      st->owner != ::geteuid() || st->links != 1) {
    return std::nullopt;
  }
  const auto ns = [](std::int64_t seconds, std::uint32_t nanoseconds) {
    return seconds * 1'000'000'000 + static_cast<std::int64_t>(nanoseconds);
  };
  return Identity{static_cast<std::uint64_t>(st->identity.device),
                  static_cast<std::uint64_t>(st->identity.inode),
                  static_cast<std::int64_t>(st->size),
                  ns(st->modified_seconds, st->modified_nanoseconds),
                  ns(st->changed_seconds, st->changed_nanoseconds)};
}

StoreResult<void> OperationFile::write(std::string_view bytes) {
  if (uncertain_) return store_fail(StoreError::Uncertain);
  if (auto ok = check_lock(); !ok) return ok;
  // Any write, rename or change of mode moves the status; only a moved one costs a read.
  const auto now = journal_identity();
  if (!now || !known_ || *now != *known_) {
    auto current = read_private(directory_ / kJournalName, kMaxStoredBytes);
    if (!current) return store_fail(StoreError::Invalid);
    const bool same = content_ == *current;
    kelvo_support::wipe_string(*current);
    if (!same) {
      uncertain_ = true;
      return store_fail(StoreError::Invalid);
    }
  }
  return replace(bytes, false);
}

StoreResult<void> OperationFile::remove_record(std::string_view expected) {
  if (uncertain_) return store_fail(StoreError::Uncertain);
  if (auto ok = check_lock(); !ok) return ok;
  const fs::path target = directory_ / kJournalName;
  auto current = read_private(target, kMaxStoredBytes);
  if (!current) return store_fail(StoreError::Invalid);
  const bool same = *current == expected && content_ == *current;
  kelvo_support::wipe_string(*current);
  if (!same) {
    uncertain_ = true;
    return store_fail(StoreError::Invalid);
  }
  if (!file_access::remove_file(target).value_or(false)) return store_fail(StoreError::Unavailable);
  if (!sync_directory(directory_)) return store_fail(StoreError::Uncertain);
  return {};
}

StoreResult<void> create_once(const fs::path& path, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxStoredBytes) return store_fail(StoreError::TooLarge);
  const fs::path parent = path.parent_path();
  if (parent.empty()) return store_fail(StoreError::Invalid);
  if (auto ok = validate_ancestors(parent); !ok) return ok;
  if (!check_private_directory(parent)) return store_fail(StoreError::Invalid);
  namespace private_file = kelvo_support::private_file;
  // Made whole beside the name and moved in only while the name is free, so a kill leaves the
  // whole record or none.
  auto written = private_file::write_durable(
      path, bytes,
      {.replace = false,
       .directory_may_be_link = true,
       .before_move = [&](int fd, const std::string& temporary) {
         return validate_file(fd, parent / temporary, kMaxStoredBytes) ? 0 : EINVAL;
       }});
  if (written) {
    if (written->durability_in_doubt()) return store_fail(StoreError::Uncertain);
    auto back = read_private(path, kMaxStoredBytes);
    if (!back || *back != bytes) return store_fail(StoreError::Uncertain);
    return {};
  }
  const auto step = written.error().step;
  if (step != private_file::WriteStep::Move || written.error().sys_errno != EEXIST) {
    return store_fail(step == private_file::WriteStep::Directory ||
                              step == private_file::WriteStep::Create
                          ? StoreError::Unavailable
                          : StoreError::Uncertain);
  }
  UniqueFd fd = open_existing_file(path, Access::ReadWrite);
  if (!fd.valid() || !validate_file(fd.get(), path, bytes.size()))
    return store_fail(StoreError::Invalid);
  auto existing = read_up_to(fd.get(), bytes.size() + 1);
  if (!existing || *existing != bytes) return store_fail(StoreError::Invalid);
  if (::fsync(fd.get()) != 0 || !validate_file(fd.get(), path, bytes.size()) ||
      !sync_directory(parent)) {
    return store_fail(StoreError::Uncertain);
  }
  return {};
}

StoreResult<void> remove_exact_file(const fs::path& path, std::string_view expected) {
  auto bytes = read_private(path, expected.size());
  if (!bytes || *bytes != expected) return store_fail(StoreError::Invalid);
  if (!file_access::remove_file(path).value_or(false)) return store_fail(StoreError::Unavailable);
  return {};
}

StoreResult<void> remove_exact(const fs::path& path, std::string_view expected) {
  const int present = store_presence(path);
  if (present == 0) return {};
  if (present < 0) return store_fail(StoreError::Invalid);
  if (auto ok = remove_exact_file(path, expected); !ok) return ok;
  const fs::path parent = path.parent_path();
  if (parent.empty()) return store_fail(StoreError::Invalid);
  if (!sync_directory(parent)) return store_fail(StoreError::Uncertain);
  return {};
}

StoreResult<void> require_known_entries(const fs::path& directory) {
  // Two names are known: a third entry is refused before the listing grows without end.
  const auto listing = file_access::list_directory(directory, 2);
  if (!listing) return store_fail(StoreError::Invalid);
  for (const auto& entry : *listing) {
    if (entry.name != kJournalName && entry.name != kLockName) {
      return store_fail(StoreError::Invalid);
    }
  }
  return {};
}

StoreResult<void> finish_retired_directory(const fs::path& directory, std::string_view expected) {
  auto existing = OperationFile::open_existing(directory);
  if (!existing) return std::unexpected(existing.error());
  if (std::holds_alternative<ExistingAbsent>(*existing)) return {};
  if (auto* present = std::get_if<ExistingPresent>(&*existing)) {
    if (present->bytes != expected) return store_fail(StoreError::Invalid);
    if (auto ok = present->file.remove_record(expected); !ok) return ok;
    existing->emplace<ExistingEmpty>();
  } else if (auto* lone = std::get_if<ExistingJournalOnly>(&*existing)) {
    if (lone->bytes != expected) return store_fail(StoreError::Invalid);
    if (auto ok = remove_exact_file(directory / kJournalName, expected); !ok) return ok;
  }
  if (store_presence(directory / kJournalName) != 0) return store_fail(StoreError::Invalid);
  const fs::path lock_path = directory / kLockName;
  const int lock_present = store_presence(lock_path);
  if (lock_present < 0) return store_fail(StoreError::Invalid);
  if (lock_present == 1) {
    {
      auto lock = LifetimeLock::open(lock_path, false, kLockBody.size());
      if (!lock) return std::unexpected(lock.error());
      if (!validate_file(lock->fd(), lock_path, kLockBody.size()))
        return store_fail(StoreError::Invalid);
    }
    if (auto ok = remove_exact_file(lock_path, kLockBody); !ok) return ok;
  }
  if (auto ok = require_known_entries(directory); !ok) return ok;
  if (!file_access::remove_directory(directory).value_or(false)) {
    return store_fail(StoreError::Unavailable);
  }
  if (!sync_directory(directory.parent_path())) return store_fail(StoreError::Uncertain);
  return {};
}

}  // namespace kelvo_agent::app_operation_store
