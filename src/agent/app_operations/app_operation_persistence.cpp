#include "agent/app_operations/app_operation_persistence.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/file_access.hpp"
#include "support/private_file.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_persistence {

namespace {

namespace store = app_operation_store;
using app_operation_custody::OperationCustody;
using store::StoreError;

// 0: absent, 1: present, -1: a status error other than not-found; `directory` also asks for a
// directory.
int persistence_presence(const fs::path& path, bool directory) {
  namespace file_access = kelvo_support::file_access;
  const auto seen = file_access::status(path);
  if (!seen) {
    errno = seen.error().sys_errno != 0 ? seen.error().sys_errno : EIO;
    return seen.error().kind == file_access::FileError::NotFound ? 0 : -1;
  }
  if (directory && seen->kind != file_access::Kind::Directory) {
    errno = ENOTDIR;
    return -1;
  }
  return 1;
}

PersistenceOutcome outcome_of(StoreError error) {
  switch (error) {
    case StoreError::Invalid:
    case StoreError::Busy:
      return PersistenceOutcome::Rejected;
    case StoreError::TooLarge:
      return PersistenceOutcome::TooLarge;
    case StoreError::Unavailable:
      return PersistenceOutcome::Unavailable;
    case StoreError::Uncertain:
      return PersistenceOutcome::Uncertain;
  }
  return PersistenceOutcome::Rejected;
}

// Why the store refused the journal's directory: the private-file rule a file of it breaks, in
// that rule's words, else the store's own sentence.
std::string store_refusal(const fs::path& directory, StoreError error) {
  namespace pf = kelvo_support::private_file;
  const std::pair<std::string_view, std::size_t> files[] = {
      {store::kJournalName, store::kMaxStoredBytes}, {store::kLockName, store::kLockBody.size()}};
  for (const auto& [name, bound] : files) {
    const fs::path path = directory / name;
    auto read = pf::read_guarded(path, bound);
    if (!read) {
      if (read.error().kind == pf::FileError::NotFound) continue;
      return path.string() + ": " + pf::describe(read.error());
    }
    kelvo_support::wipe_string(*read);
    if (const auto seen = kelvo_support::file_access::status(path); seen && seen->mode != 0600) {
      return path.string() + ": the file's mode is not 0600";
    }
  }
  return (directory / store::kJournalName).string() + ": " +
         std::string(store::store_error_text(error));
}

std::string journal_location_of(const fs::path& directory) {
  return (directory / store::kJournalName).string();
}

}  // namespace

std::unexpected<PersistenceOutcome> CustodyPersistence::refuse_load(PersistenceOutcome outcome,
                                                                    std::string why) {
  load_refusal_ = std::move(why);
  return std::unexpected(outcome);
}

std::string CustodyPersistence::load_refusal() const {
  const std::lock_guard hold(mutex_);
  return load_refusal_;
}

bool CustodyPersistence::write_ran_out() const {
  const std::lock_guard hold(mutex_);
  return write_ran_out_;
}

std::string CustodyPersistence::write_refusal() const {
  const std::lock_guard hold(mutex_);
  return write_refusal_;
}

std::string CustodyPersistence::journal_location() const { return journal_location_of(directory_); }

std::expected<std::optional<std::string>, PersistenceOutcome> CustodyPersistence::load_existing() {
  const std::lock_guard hold(mutex_);
  if (state_ != State::Unloaded) return std::unexpected(PersistenceOutcome::Rejected);
  state_ = State::Failed;
  const fs::path parent = directory_.parent_path();
  if (parent.empty()) {
    return refuse_load(PersistenceOutcome::Rejected,
                       directory_.string() + ": the directory has no parent");
  }
  const fs::path fence = parent / app_operation_custody::kFenceName;
  if (const int fenced = persistence_presence(fence, false); fenced != 0) {
    const int error = errno;
    return refuse_load(PersistenceOutcome::Rejected,
                       fence.string() + ": " +
                           (fenced > 0 ? std::string("a retirement of the journal is under way")
                                       : std::string(std::strerror(error))));
  }
  const int dir = persistence_presence(directory_, true);
  if (dir < 0) {
    const int error = errno;
    return refuse_load(PersistenceOutcome::Rejected,
                       directory_.string() + ": " + std::string(std::strerror(error)));
  }
  if (dir == 0) {
    state_ = State::Absent;
    return std::optional<std::string>{};
  }
  const int lock = persistence_presence(directory_ / store::kLockName, false);
  const int journal = persistence_presence(directory_ / store::kJournalName, false);
  if (lock < 0 || journal < 0) {
    return refuse_load(PersistenceOutcome::Rejected,
                       store_refusal(directory_, StoreError::Invalid));
  }
  // No journal file means no journal, also beside a lone lock that an interrupted first
  // initialisation left.
  if (journal == 0) {
    state_ = State::Absent;
    return std::optional<std::string>{};
  }
  auto opened = OperationCustody::open(directory_, std::nullopt);
  if (!opened) {
    return refuse_load(outcome_of(opened.error()), store_refusal(directory_, opened.error()));
  }
  std::string bytes = opened->bytes();
  open_.emplace(std::move(*opened));
  kelvo_support::wipe_string(open_->bytes());
  state_ = State::Open;
  failed_ = false;
  return std::optional<std::string>{std::move(bytes)};
}

PersistenceOutcome CustodyPersistence::initialize(std::string_view bytes) {
  const std::lock_guard hold(mutex_);
  if (state_ != State::Absent) return PersistenceOutcome::Rejected;
  state_ = State::Failed;
  // The first journal is written to its end however late: given up part-way it would leave a
  // lock without a journal, which no later open takes, and a failed first write is final.
  const kelvo_support::private_file::CommitDeadline whole(std::nullopt);
  auto opened = OperationCustody::open(directory_, bytes);
  if (!opened) {
    write_refusal_ = store_refusal(directory_, opened.error());
    return opened.error() == StoreError::Uncertain ? PersistenceOutcome::Uncertain
                                                  : PersistenceOutcome::Rejected;
  }
  const bool ours = opened->created() && opened->bytes() == bytes;
  kelvo_support::wipe_string(opened->bytes());
  if (!ours) {
    write_refusal_ = journal_location_of(directory_) +
                     ": another journal was created there while this one was being written";
    return PersistenceOutcome::Rejected;
  }
  open_.emplace(std::move(*opened));
  state_ = State::Open;
  failed_ = false;
  return PersistenceOutcome::Written;
}

PersistenceOutcome CustodyPersistence::write(std::string_view bytes) {
  const std::lock_guard hold(mutex_);
  if (state_ != State::Open || failed_ || !open_) return PersistenceOutcome::Rejected;
  if (bytes.empty()) {
    failed_ = true;
    return PersistenceOutcome::Rejected;
  }
  if (bytes.size() > store::kMaxStoredBytes) return PersistenceOutcome::TooLarge;
  auto written = open_->file().write(bytes);
  write_ran_out_ = false;
  if (written) return PersistenceOutcome::Written;
  const PersistenceOutcome outcome = outcome_of(written.error());
  write_ran_out_ = outcome == PersistenceOutcome::Unavailable && open_->file().ran_out();
  if (outcome == PersistenceOutcome::Rejected || outcome == PersistenceOutcome::Uncertain) {
    failed_ = true;
    write_refusal_ = store_refusal(directory_, written.error());
  }
  return outcome;
}

std::expected<void, std::string_view> forget(const fs::path& state_directory,
                                             const kelvo_support::Uuid& node_id) {
  auto done = OperationCustody::forget(state_directory / store::kDirectoryName, node_id);
  if (done) return {};
  switch (done.error()) {
    case StoreError::Busy:
      return std::unexpected("app operation journal is still in use");
    case StoreError::Unavailable:
    case StoreError::Uncertain:
      return std::unexpected("app operation journal retirement is incomplete");
    case StoreError::Invalid:
    case StoreError::TooLarge:
      break;
  }
  return std::unexpected("app operation journal retirement is unavailable");
}

}  // namespace kelvo_agent::app_operation_persistence
