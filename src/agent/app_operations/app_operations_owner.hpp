#pragma once

// The in-memory owner of the journal: every change is one commit (copy, change, check, encode,
// store, publish), and readers only ever see a committed journal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/app_operations/app_operation_persistence.hpp"
#include "agent/app_operations/app_operations.hpp"
#include "support/writer_lock.hpp"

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
  // The refusal's code when the outcome is "refused".
  std::optional<std::string> refusal_code;
};

struct CancelWork {
  std::string hub_idempotency_key;
  std::optional<RemoteBinding> remote;
  Uuid operation_id;
  Uuid consume_pool_id;
  std::uint64_t submission_attempt = 0;
  OperationKind kind = OperationKind::JobGroup;
};

// What the reconciler needs to settle one submitting, active or cancel-pending operation.
struct ReconcileWork {
  std::string hub_idempotency_key;
  std::string effective_request_sha256;
  PreparedOperation prepared;
  std::optional<RemoteBinding> remote;
  Uuid operation_id;
  Uuid owner_token_id;
  Uuid requester_node_id;
  Uuid consume_pool_id;
  std::uint64_t submission_attempt = 0;
  OperationKind kind = OperationKind::JobGroup;
  bool cancel_requested = false;
};

struct RevokedTokenMaintenance {
  std::vector<CancelWork> cancel_work;
  std::vector<Uuid> sealed_job_ids;
  Uuid token_id;
  bool registry_confirmed = false;
};

// What a reservation asks for.
struct OperationIntent {
  Uuid owner_token_id;
  Uuid consume_pool_id;
  std::optional<std::string> caller_key;
  std::string caller_intent_sha256;
  std::uint64_t now_ms = 0;
  OperationKind kind = OperationKind::JobGroup;
  std::optional<Uuid> parent_operation_id;
};

// A new operation (or a taken-over preparation) to prepare under `preparation_epoch`.
struct NewReservation {
  std::string hub_idempotency_key;
  Uuid operation_id;
  std::uint64_t preparation_epoch = 1;
};
// The operation an identical earlier request created.
struct ExistingReservation {
  OperationView view;
};
using Reservation = std::variant<NewReservation, ExistingReservation>;

// The five fields that the hub submission checks before it posts.
struct SubmissionIdentity {
  Uuid operation_id;
  Uuid owner_token_id;
  Uuid requester_node_id;
  Uuid consume_pool_id;
  std::uint64_t submission_attempt = 0;
  friend bool operator==(const SubmissionIdentity&, const SubmissionIdentity&) = default;
};

// The one permission to post an operation's request for one submission attempt.
struct Submission {
  Uuid operation_id;
  Uuid consume_pool_id;
  std::uint64_t submission_attempt = 0;
  std::string hub_idempotency_key;
  PreparedOperation prepared;
  SubmissionIdentity identity;
};

// Settled operations a caller keyed are kept this long against conflicts; a full journal takes
// the older ones first, and younger ones only when nothing else is left to take.
inline constexpr std::uint64_t kCallerKeyRetentionMs = 24ULL * 60 * 60 * 1000;
// How long what took nothing at the hub (an attempt held after a limit or a post that never left,
// a preparation nobody carries on) waits for its caller to send the request again under its key.
// Libraries retry within seconds; an app's own retry comes within minutes.
inline constexpr std::chrono::milliseconds kCallerRetryWait = std::chrono::minutes(5);
// What an operation the journal gave up on, none of which reached the hub, ends refused with. Its
// caller's retry under the same key starts it afresh, under the same hub key.
inline constexpr std::string_view kUnresolvedCode = "app_operation_unresolved";
// Reservations wake the reconciler before its tick once this many operations wait on the hub.
inline constexpr std::size_t kSettleWakeMark = kMaxOperations / 4;

// How many operations `end_abandoned` ended, by the phase they were in.
struct AbandonedEnds {
  std::size_t preparing = 0;
  std::size_t prepared = 0;
  std::size_t submitting = 0;
  std::size_t total() const { return preparing + prepared + submitting; }
};

// The operation with that id, or null.
OperationRecord* find_operation(Journal& journal, const Uuid& id);
const OperationRecord* find_operation(const Journal& journal, const Uuid& id);
// The operation and all its descendants, each once, the operation first; "app_operation_unknown"
// when one of them is missing.
std::expected<std::vector<Uuid>, JournalError> operation_family(const Journal& journal,
                                                                const Uuid& id);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t app_operation_now_ms();

OperationView view(const OperationRecord& record);
void sort_journal(Journal& journal);
// Sets "updatedAtMs", never below "createdAtMs": a clock stepped back must not fail the commit.
void stamp_updated(OperationRecord& record, std::uint64_t now_ms);
void move_to_cancel_pending(OperationRecord& record, std::uint64_t now_ms, bool cancel_completed);
std::expected<void, JournalError> validate_revocation_reserve(const Journal& journal,
                                                              const PreparedRequestRules& rules);
std::string sha256_parts(std::string_view first, std::string_view second);
// The key material that reopens the sealed answer of the phase's prepared request, if sealed.
std::expected<std::optional<PreparedOutputRecovery>, JournalError> phase_output_recovery(
    const OperationPhase& phase, OperationKind kind, const PreparedRequestRules& rules);
// Makes room for one more operation: drops the oldest families that are wholly terminal, those
// with a caller key kept younger than their retention only when no other family is left.
void purge_settled_operations(Journal& journal, std::uint64_t now_ms);
// A terminal operation the journal gave up on, none of which reached the hub: a replay of its key
// takes its place.
bool given_up(const OperationRecord& record);

// Why a journal that was open stopped taking work: the code its closing commit answered, and
// what the store or the journal found at fault, naming the file.
struct JournalClosing {
  JournalError code = JournalError::Unavailable;
  std::string cause;
};

class AppOperations {
 public:
  using Change = std::function<std::expected<void, JournalError>(Journal&)>;
  using ClosingObserver = std::function<void(const JournalClosing&)>;

  // `loaded` is the journal the store held (already decoded), none for a fresh node.
  AppOperations(std::shared_ptr<OperationPersistence> persistence, Uuid node_id,
                std::shared_ptr<const PreparedRequestRules> rules, std::optional<Journal> loaded);

  // One commit. `reserve` runs the revocation headroom check; settling commits skip it.
  std::expected<void, JournalError> mutate(const Change& change, bool reserve = true);

  TokenStanding authority(const Uuid& token_id) const;
  std::expected<TokenStanding, JournalError> operation_authority(const Uuid& operation_id,
                                                                 const Uuid& pool_id) const;
  std::expected<std::pair<Uuid, Uuid>, JournalError> operation_identity(
      const Uuid& operation_id) const;
  std::expected<PreparedOperation, JournalError> prepared_snapshot(const Uuid& operation_id,
                                                                   bool accept_submitting) const;
  std::expected<std::vector<CancelWork>, JournalError> request_cancel(const Uuid& owner_token_id,
                                                                      const Uuid& pool_id,
                                                                      const Uuid& operation_id,
                                                                      std::uint64_t now_ms);

  // Reservation.
  std::expected<Reservation, JournalError> reserve_intent(const OperationIntent& intent);
  std::expected<Reservation, JournalError> reclaim_preparation(const Uuid& operation_id,
                                                               std::uint64_t now_ms);
  // Puts a preparation that was dropped uncommitted back up for takeover; with an epoch, only
  // while the operation still holds that epoch.
  void restore_reclaimable_preparing(const Uuid& operation_id,
                                     std::optional<std::uint64_t> epoch = std::nullopt);

  // Submission and settlement.
  std::expected<Submission, JournalError> begin_submit(const Uuid& operation_id,
                                                       const Uuid& pool_id, std::uint64_t now_ms);
  std::expected<Submission, JournalError> begin_explicit_retry(const Uuid& owner_token_id,
                                                               const Uuid& pool_id,
                                                               const Uuid& operation_id,
                                                               std::uint64_t expected_attempt,
                                                               std::uint64_t now_ms);
  // True when the operation is (or stays) cancel-pending and its hub job must be cancelled.
  std::expected<bool, JournalError> record_receipt(const Submission& submission,
                                                   const RemoteBinding& binding,
                                                   std::uint64_t now_ms);
  std::expected<void, JournalError> record_terminal(const Uuid& operation_id, const Uuid& pool_id,
                                                    TerminalOutcome outcome,
                                                    const std::optional<RemoteBinding>& binding,
                                                    std::uint64_t now_ms);
  // Ends an attempt the hub never acted on, still "submitting" (or cancelled while it was): the
  // operation is refused with `refusal_code`, or cancelled without one or when its owner asked
  // for that, and its descendants wait for their own withdrawal. Only the caller knows that no
  // attempt of the operation reached the hub.
  std::expected<void, JournalError> end_unposted_attempt(
      const Uuid& operation_id, const Uuid& pool_id, std::uint64_t attempt,
      const std::optional<std::string>& refusal_code, std::uint64_t now_ms);
  // Marks a submission whose post failed or ended in doubt as claimable by one explicit retry.
  void mark_retryable_submit(const Uuid& operation_id, const Uuid& pool_id, std::uint64_t attempt);

  // Stores the bounded request of a reservation that holds `preparation_epoch`: "prepared",
  // or "cancel-pending" when the owner is no longer usable. True when it became "prepared".
  std::expected<bool, JournalError> commit_preparation(const Uuid& operation_id,
                                                       std::uint64_t preparation_epoch,
                                                       std::string_view hub_idempotency_key,
                                                       const PreparedOperation& prepared,
                                                       std::uint64_t now_ms);

  // Owner views and locators: another owner or pool answers "app_operation_unknown".
  std::expected<OperationView, JournalError> owner_operation_view(const Uuid& owner_token_id,
                                                                  const Uuid& pool_id,
                                                                  const Uuid& operation_id) const;
  std::expected<std::optional<RemoteBinding>, JournalError> owner_remote_binding(
      const Uuid& owner_token_id, const Uuid& pool_id, const Uuid& operation_id) const;
  std::expected<std::pair<Uuid, OperationKind>, JournalError> owner_operation_locator(
      const Uuid& owner_token_id, const Uuid& operation_id) const;
  std::expected<std::pair<Uuid, Uuid>, JournalError> owner_remote_locator(
      const Uuid& owner_token_id, OperationKind kind, const Uuid& remote_id) const;
  std::expected<std::optional<PreparedOutputRecovery>, JournalError> owner_active_output_recovery(
      const Uuid& owner_token_id, const Uuid& pool_id, OperationKind kind,
      const Uuid& remote_id) const;
  // Unset (no prepared child yet), none, or the one attribution all prepared children carry.
  std::expected<std::optional<std::optional<ConsumeAppAttribution>>, JournalError>
  prepared_retrieval_child_attribution(const Uuid& owner_token_id, const Uuid& pool_id,
                                       const Uuid& parent_operation_id) const;

  // Token tracking and revocation.
  std::expected<void, JournalError> track_tokens(const std::vector<Uuid>& token_ids);
  std::expected<std::vector<Uuid>, JournalError> tracked_token_ids() const;
  std::expected<std::vector<CancelWork>, JournalError> revoke_token(const Uuid& token_id,
                                                                    std::uint64_t now_ms);
  std::expected<void, JournalError> confirm_registry_revoked(const Uuid& token_id);
  std::expected<void, JournalError> prune_confirmed_dead_token(const Uuid& token_id);
  std::expected<std::vector<RevokedTokenMaintenance>, JournalError> revoked_token_maintenance()
      const;
  std::expected<std::vector<Uuid>, JournalError> unreadable_sealed_job_ids() const;
  std::expected<std::vector<Uuid>, JournalError> reconciliation_ids() const;
  std::expected<CancelWork, JournalError> cancellation_work(const Uuid& operation_id) const;
  std::expected<ReconcileWork, JournalError> reconciliation_work(const Uuid& operation_id) const;
  // Settles an operation from what the hub reported for its current attempt.
  std::expected<void, JournalError> record_reconciled_terminal(
      const Uuid& operation_id, const Uuid& pool_id, std::uint64_t attempt, TerminalOutcome outcome,
      const RemoteBinding& binding, std::uint64_t now_ms);

  void clear_reclaimable_preparing(const Uuid& operation_id);
  void clear_retryable_submit(const Uuid& operation_id, std::uint64_t attempt);
  void restore_retryable_submit(const Uuid& operation_id, std::uint64_t attempt);
  void clear_retryable_operations(const std::vector<Uuid>& operation_ids);
  // A hub limit on an attempt of an operation the caller keyed: the attempt stays "submitting"
  // and becomes retryable, but not before `until_ms`. False when the operation has no caller key
  // or moved on. Memory only.
  bool hold_limited_submit(const Uuid& operation_id, std::uint64_t attempt, std::uint64_t until_ms);
  // Until when a limited attempt waits, if it does.
  std::optional<std::uint64_t> submit_held_until(const Uuid& operation_id) const;
  // Whether the caller can still post a "submitting" operation again: it came with a caller key
  // and its last attempt, or the hub's limit on it, ended less than `wait` ago. Nobody can
  // ever resume one without a key.
  bool resumable_by_caller(const Uuid& operation_id, std::uint64_t now_ms,
                           std::chrono::milliseconds wait = kCallerRetryWait) const;
  // Ends, in one commit, what took nothing at the hub and nothing in this process will carry
  // on: a preparation nobody carries (a keyless one at once, a keyed one once it has waited
  // `wait` for its caller's retry), a keyless preparation stored before this process or left
  // by a request that ended, any preparation stored `wait` ago and never submitted, and a
  // first attempt held for its caller that waited `wait` past its hold. Keyless ones end
  // cancelled, keyed ones refused with `kUnresolvedCode`; their descendants wait for their own
  // withdrawal.
  std::expected<AbandonedEnds, JournalError> end_abandoned(std::uint64_t now_ms,
                                                           std::chrono::milliseconds wait);
  // A stored preparation whose request ended before submitting it, and that nothing else will.
  void abandon_prepared(const Uuid& operation_id);
  // Whether settling should not wait for the reconciler's tick: many operations wait on the hub
  // (attempts held for their callers aside), or unsettled ones leave little room.
  bool settling_due() const;
  // A first attempt held for its caller after taking nothing: the hub holds nothing under its
  // key, and it ends in the journal alone.
  bool awaits_caller(const Uuid& operation_id) const;

  // A copy of the published journal, for owner views and tests.
  std::expected<std::optional<Journal>, JournalError> journal_copy() const;
  bool unavailable() const;
  // Why the journal closed while open, if it did.
  std::optional<JournalClosing> closing() const;
  // Told once, by the operation that closes the journal, after the journal refuses everything.
  void on_closing(ClosingObserver observer);
  const PreparedRequestRules& rules() const { return *rules_; }
  const Uuid& node_id() const { return node_id_; }

 private:
  struct Published {
    std::optional<Journal> journal;
    std::set<Uuid> reclaimable_preparing;
    std::set<std::pair<Uuid, std::uint64_t>> retryable_submits;
    std::map<Uuid, std::uint64_t> submit_holds;
    // Stored preparations nobody in this process will submit: those of an earlier process, and
    // those whose request ended.
    std::set<Uuid> abandoned_prepared;
    std::set<Uuid> revoked_tokens;
    bool unavailable = false;
    std::optional<JournalClosing> closing;
  };

  // Under the write side of `published_lock_`: the journal refuses everything from now on. Answers
  // the observer to tell, once, after the lock is released.
  ClosingObserver close_locked(JournalError code, std::string cause);
  // `mutate` under `writer_`; an exception out of it closes the journal (`close_unwound`).
  std::expected<void, JournalError> mutate_locked(const Change& change, bool reserve);
  void close_unwound(std::string_view what) noexcept;

  // The published journal after the owner checks, with the read side that guards it.
  using OwnerRead = std::pair<std::shared_lock<std::shared_mutex>, const Journal*>;
  std::expected<OwnerRead, JournalError> owner_read(const Uuid& owner_token_id) const;

  // The stored bytes of the published journal, with each operation's place in them and the
  // length it would take withdrawn: a commit encodes and checks again only the operations its
  // change touched. It holds request content, so it wipes itself.
  struct StoredForm {
    struct Operation {
      std::size_t offset = 0;
      std::size_t length = 0;
      std::size_t withdrawn = 0;
    };
    std::string bytes;
    std::vector<Operation> operations;
    StoredForm() = default;
    StoredForm(StoredForm&&) noexcept = default;
    StoredForm& operator=(StoredForm&& other) noexcept;
    StoredForm(const StoredForm&) = delete;
    StoredForm& operator=(const StoredForm&) = delete;
    ~StoredForm();
  };
  // The encoding of `journal` written into `buffer`, reusing the stored text of the operations
  // that `kept` maps to the published journal's; Full past the bound, and past it withdrawn when
  // `reserve`.
  std::expected<StoredForm, JournalError> encode_changes(
      const Journal& journal, const std::vector<std::optional<std::size_t>>& kept, bool reserve,
      std::string buffer) const;

  std::shared_ptr<OperationPersistence> persistence_;
  Uuid node_id_;
  std::shared_ptr<const PreparedRequestRules> rules_;
  // Held by each commit across its write; a change that waits past its caller's bound behind one
  // the disk holds up is refused as busy, and the journal stays open.
  kelvo_support::writer_lock::Gate writer_;
  // Guarded by `writer_`; none until a commit of this process wrote the journal.
  std::optional<StoredForm> stored_;
  // Guarded by `writer_`: the buffer of the encoding before, wiped, which the next commit fills
  // again instead of taking megabytes of fresh pages.
  std::string spare_;
  // Set when a holder of either lock unwinds; the journal then refuses everything.
  std::atomic<bool> poisoned_{false};
  mutable std::shared_mutex published_lock_;
  Published published_;
  // Guarded by `published_lock_`.
  ClosingObserver closing_observer_;
};

}  // namespace kelvo_agent::app_operations
