#pragma once

// The in-memory owner of the journal: every change is one commit (copy, change, check, encode,
// store, publish), and readers only ever see a committed journal.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "agent/app_operations/app_operation_persistence.hpp"
#include "agent/app_operations/app_operations.hpp"

namespace kelvo_agent::app_operations {

using app_operation_persistence::OperationPersistence;
using app_operation_persistence::PersistenceOutcome;

enum class TokenStanding : std::uint8_t { Live, Revoked, JournalFailed };

struct OperationView {
  Uuid operation_id;
  std::string_view phase;
  OperationKind kind = OperationKind::JobGroup;
  std::optional<TerminalOutcome> outcome;
  std::optional<Uuid> remote_id;
  bool cancel_pending = false;
};

struct CancelWork {
  std::string hub_idempotency_key;
  std::optional<RemoteBinding> remote;
  Uuid operation_id;
  Uuid consume_pool_id;
  std::uint64_t submission_attempt = 0;
  OperationKind kind = OperationKind::JobGroup;
};

struct RevokedTokenMaintenance {
  std::vector<CancelWork> cancel_work;
  std::vector<Uuid> sealed_job_ids;
  Uuid token_id;
  bool registry_confirmed = false;
};

OperationView view(const OperationRecord& record);
void sort_journal(Journal& journal);
void move_to_cancel_pending(OperationRecord& record, std::uint64_t now_ms, bool cancel_completed);
std::expected<void, JournalError> validate_revocation_reserve(const Journal& journal,
                                                              const PreparedRequestRules& rules);
std::string sha256_parts(std::string_view first, std::string_view second);

class AppOperations {
 public:
  using Change = std::function<std::expected<void, JournalError>(Journal&)>;

  // `loaded` is the journal the store held (already decoded), none for a fresh node.
  AppOperations(std::shared_ptr<OperationPersistence> persistence, Uuid node_id,
                std::shared_ptr<const PreparedRequestRules> rules, std::optional<Journal> loaded);

  // One commit. `reserve` runs the revocation headroom check; settling commits skip it.
  std::expected<void, JournalError> mutate(const Change& change, bool reserve = true);

  TokenStanding authority(const Uuid& token_id) const;
  std::expected<TokenStanding, JournalError> operation_authority(const Uuid& operation_id,
                                                                 const Uuid& pool_id) const;
  std::expected<std::pair<Uuid, Uuid>, JournalError> operation_identity(const Uuid& operation_id) const;
  std::expected<PreparedOperation, JournalError> prepared_snapshot(const Uuid& operation_id,
                                                                   bool accept_submitting) const;
  std::expected<std::vector<CancelWork>, JournalError> request_cancel(const Uuid& owner_token_id,
                                                                      const Uuid& pool_id,
                                                                      const Uuid& operation_id,
                                                                      std::uint64_t now_ms);

  // Token tracking and revocation.
  std::expected<void, JournalError> track_tokens(const std::vector<Uuid>& token_ids);
  std::expected<std::vector<Uuid>, JournalError> tracked_token_ids() const;
  std::expected<std::vector<CancelWork>, JournalError> revoke_token(const Uuid& token_id,
                                                                    std::uint64_t now_ms);
  std::expected<void, JournalError> confirm_registry_revoked(const Uuid& token_id);
  std::expected<void, JournalError> prune_confirmed_dead_token(const Uuid& token_id);
  std::expected<std::vector<RevokedTokenMaintenance>, JournalError> revoked_token_maintenance() const;
  std::expected<std::vector<Uuid>, JournalError> unreadable_sealed_job_ids() const;
  std::expected<std::vector<Uuid>, JournalError> reconciliation_ids() const;
  std::expected<CancelWork, JournalError> cancellation_work(const Uuid& operation_id) const;

  void clear_reclaimable_preparing(const Uuid& operation_id);
  void clear_retryable_submit(const Uuid& operation_id, std::uint64_t attempt);
  void restore_retryable_submit(const Uuid& operation_id, std::uint64_t attempt);
  void clear_retryable_operations(const std::vector<Uuid>& operation_ids);

  // A copy of the published journal, for owner views and tests.
  std::expected<std::optional<Journal>, JournalError> journal_copy() const;
  bool unavailable() const;
  const PreparedRequestRules& rules() const { return *rules_; }
  const Uuid& node_id() const { return node_id_; }

 private:
  struct Published {
    std::optional<Journal> journal;
    std::set<Uuid> reclaimable_preparing;
    std::set<std::pair<Uuid, std::uint64_t>> retryable_submits;
    std::set<Uuid> revoked_tokens;
    bool unavailable = false;
  };

  std::shared_ptr<OperationPersistence> persistence_;
  Uuid node_id_;
  std::shared_ptr<const PreparedRequestRules> rules_;
  std::mutex writer_;
  // Set when a holder of either lock unwinds; the journal then refuses everything.
  std::atomic<bool> poisoned_{false};
  mutable std::shared_mutex published_lock_;
  Published published_;
};

}  // namespace kelvo_agent::app_operations
