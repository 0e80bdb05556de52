#include "agent/app_operations/app_operation_persistence.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_persistence {

namespace {

namespace store = app_operation_store;
using app_operation_custody::OperationCustody;
using store::StoreError;

// 0: absent, 1: present, -1: a status error other than not-found; `directory` also asks for a
// directory.
int persistence_presence(const fs::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (directory && !S_ISDIR(st.st_mode)) return -1;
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

}  // namespace

std::expected<std::optional<std::string>, PersistenceOutcome> CustodyPersistence::load_existing() {
  const std::lock_guard hold(mutex_);
  if (state_ != State::Unloaded) return std::unexpected(PersistenceOutcome::Rejected);
  state_ = State::Failed;
  const fs::path parent = directory_.parent_path();
  if (parent.empty()) return std::unexpected(PersistenceOutcome::Rejected);
  if (persistence_presence(parent / app_operation_custody::kFenceName, false) != 0) {
    return std::unexpected(PersistenceOutcome::Rejected);
  }
  const int dir = persistence_presence(directory_, true);
  if (dir < 0) return std::unexpected(PersistenceOutcome::Rejected);
  if (dir == 0) {
    state_ = State::Absent;
    return std::optional<std::string>{};
  }
  const int lock = persistence_presence(directory_ / store::kLockName, false);
  const int journal = persistence_presence(directory_ / store::kJournalName, false);
  if (lock < 0 || journal < 0) return std::unexpected(PersistenceOutcome::Rejected);
  // No journal file means no journal, also beside a lone lock that an interrupted first
  // initialisation left.
  if (journal == 0) {
    state_ = State::Absent;
    return std::optional<std::string>{};
  }
  auto opened = OperationCustody::open(directory_, std::nullopt);
  if (!opened) return std::unexpected(outcome_of(opened.error()));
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
  auto opened = OperationCustody::open(directory_, bytes);
  if (!opened) {
    return opened.error() == StoreError::Uncertain ? PersistenceOutcome::Uncertain
                                                  : PersistenceOutcome::Rejected;
  }
  const bool ours = opened->created() && opened->bytes() == bytes;
  kelvo_support::wipe_string(opened->bytes());
  if (!ours) return PersistenceOutcome::Rejected;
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
  if (written) return PersistenceOutcome::Written;
  const PersistenceOutcome outcome = outcome_of(written.error());
  if (outcome == PersistenceOutcome::Rejected || outcome == PersistenceOutcome::Uncertain) {
    failed_ = true;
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
