#include "agent/app_operations/app_operations_owner.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operations {

namespace {

constexpr std::uint64_t kOwnerLatestTime = std::numeric_limits<std::uint64_t>::max();

constexpr std::array<std::string_view, 6> kOwnerPhaseWords = {
    "preparing", "prepared", "submitting", "active", "cancel-pending", "terminal"};

}  // namespace

OperationRecord* find_operation(Journal& journal, const Uuid& id) {
  for (auto& op : journal.operations) {
    if (op.operation_id == id) return &op;
  }
  return nullptr;
}

const OperationRecord* find_operation(const Journal& journal, const Uuid& id) {
  for (const auto& op : journal.operations) {
    if (op.operation_id == id) return &op;
  }
  return nullptr;
}

std::expected<std::vector<Uuid>, JournalError> operation_family(const Journal& journal,
                                                                const Uuid& id) {
  std::vector<Uuid> family{id};
  for (std::size_t i = 0; i < family.size(); ++i) {
    const OperationRecord* member = find_operation(journal, family[i]);
    if (member == nullptr) return std::unexpected(JournalError::Unknown);
    for (const auto& child : member->child_operation_ids) {
      if (std::ranges::find(family, child) == family.end()) family.push_back(child);
    }
  }
  return family;
}

std::uint64_t app_operation_now_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0));
}

OperationView view(const OperationRecord& record) {
  OperationView out;
  out.operation_id = record.operation_id;
  out.phase = kOwnerPhaseWords[record.phase.index()];
  out.kind = record.kind;
  if (const auto* t = std::get_if<PhaseTerminal>(&record.phase)) {
    out.outcome = t->outcome;
    out.refusal_code = t->refusal_code;
  }
  if (const RemoteBinding* remote = phase_remote(record.phase))
    out.remote_id = primary_remote_id(*remote);
  out.cancel_pending = std::holds_alternative<PhaseCancelPending>(record.phase);
  return out;
}

void sort_journal(Journal& journal) {
  std::ranges::sort(journal.tokens, {}, &TokenRecord::token_id);
  std::ranges::sort(journal.operations, {}, &OperationRecord::operation_id);
  for (auto& op : journal.operations) std::ranges::sort(op.child_operation_ids);
}

std::string sha256_parts(std::string_view first, std::string_view second) {
  kelvo_support::crypto::Sha256 hash;
  hash.update({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
  hash.update({reinterpret_cast<const std::uint8_t*>(second.data()), second.size()});
  const auto digest = hash.finish();
  return kelvo_support::sha256_digest_text(digest);
}

void stamp_updated(OperationRecord& record, std::uint64_t now_ms) {
  record.updated_at_ms = std::max(now_ms, record.created_at_ms);
}

void move_to_cancel_pending(OperationRecord& record, std::uint64_t now_ms, bool cancel_completed) {
  stamp_updated(record, now_ms);
  auto& phase = record.phase;
  if (std::holds_alternative<PhasePreparing>(phase)) {
    phase = PhaseCancelPending{{std::nullopt, std::nullopt, std::nullopt, false}};
  } else if (auto* p = std::get_if<PhasePrepared>(&phase)) {
    PreparedState held = std::move(p->value);
    phase = PhaseCancelPending{
        {std::move(held.effective_request_sha256), std::move(held.prepared), std::nullopt, false}};
  } else if (auto* s = std::get_if<PhaseSubmitting>(&phase)) {
    PreparedState held = std::move(s->value);
    phase = PhaseCancelPending{
        {std::move(held.effective_request_sha256), std::move(held.prepared), std::nullopt, true}};
  } else if (auto* a = std::get_if<PhaseActive>(&phase)) {
    PreparedState held = std::move(a->value);
    RemoteBinding remote = std::move(a->remote);
    phase = PhaseCancelPending{{std::move(held.effective_request_sha256), std::move(held.prepared),
                                std::move(remote), true}};
  } else if (auto* t = std::get_if<PhaseTerminal>(&phase)) {
    if (cancel_completed && t->outcome == TerminalOutcome::Completed) {
      t->outcome = TerminalOutcome::Cancelled;
    }
    t->retained_output.reset();  // its key wipes itself
  }
}

std::expected<void, JournalError> validate_revocation_reserve(const Journal& journal,
                                                              const PreparedRequestRules& rules) {
  auto copy = clone_secret_value(journal);
  if (!copy) return std::unexpected(copy.error());
  for (auto& token : copy->tokens) {
    if (token.revocation_epoch != 0) continue;
    if (copy->next_sequence == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(JournalError::Full);
    }
    token.revocation_epoch = ++copy->next_sequence;
  }
  for (auto& op : copy->operations) move_to_cancel_pending(op, kOwnerLatestTime, false);
  sort_journal(*copy);
  if (auto ok = validate_journal(*copy, copy->node_id, rules); !ok) return ok;
  auto bytes = encode_journal(*copy);
  if (!bytes) return std::unexpected(bytes.error());
  kelvo_support::wipe_string(*bytes);
  return {};
}

AppOperations::AppOperations(std::shared_ptr<OperationPersistence> persistence, Uuid node_id,
                             std::shared_ptr<const PreparedRequestRules> rules,
                             std::optional<Journal> loaded)
    : persistence_(std::move(persistence)), node_id_(node_id), rules_(std::move(rules)) {
  if (loaded) {
    for (const auto& op : loaded->operations) {
      if (std::holds_alternative<PhasePreparing>(op.phase)) {
        published_.reclaimable_preparing.insert(op.operation_id);
      } else if (std::holds_alternative<PhasePrepared>(op.phase)) {
        published_.abandoned_prepared.insert(op.operation_id);
      } else if (std::holds_alternative<PhaseSubmitting>(op.phase)) {
        published_.retryable_submits.emplace(op.operation_id, op.submission_attempt);
      }
    }
  }
  published_.journal = std::move(loaded);
}

AppOperations::StoredForm& AppOperations::StoredForm::operator=(StoredForm&& other) noexcept {
  if (this != &other) {
    kelvo_support::wipe_string(bytes);
    bytes = std::move(other.bytes);
    operations = std::move(other.operations);
  }
  return *this;
}

AppOperations::StoredForm::~StoredForm() { kelvo_support::wipe_string(bytes); }

std::expected<AppOperations::StoredForm, JournalError> AppOperations::encode_changes(
    const Journal& journal, const std::vector<std::optional<std::size_t>>& kept, bool reserve,
    std::string buffer) const {
  StoredForm form;
  form.bytes = std::move(buffer);
  form.bytes.clear();
  form.operations.reserve(journal.operations.size());
  const std::size_t previous = stored_ ? stored_->bytes.size() : 0;
  form.bytes.reserve(std::min(previous + previous / 8 + 4096, kMaxJournalBytes + 1));
  json::Writer w(form.bytes);
  w.begin_object();
  w.key("schemaVersion");
  w.string(journal.schema_version);
  w.key("nodeId");
  json::Form<Uuid>::write(w, journal.node_id);
  w.key("revision");
  w.unsigned_integer(journal.revision);
  w.key("nextSequence");
  w.unsigned_integer(journal.next_sequence);
  w.key("tokens");
  json::write(w, journal.tokens);
  w.key("operations");
  w.begin_array();
  std::string text;
  for (std::size_t i = 0; i < journal.operations.size(); ++i) {
    StoredForm::Operation placed;
    if (kept[i]) {
      const auto& was = stored_->operations[*kept[i]];
      w.raw(std::string_view(stored_->bytes).substr(was.offset, was.length));
      placed = was;
    } else {
      const OperationRecord& op = journal.operations[i];
      json::Writer one(text);
      json::write(one, op);
      w.raw(text);
      placed.length = text.size();
      kelvo_support::wipe_string(text);
      text.clear();
      // As the revocation headroom takes it: withdrawn, at the longest time.
      OperationRecord withdrawn = op;
      move_to_cancel_pending(withdrawn, kOwnerLatestTime, false);
      json::Writer other(text);
      json::write(other, withdrawn);
      placed.withdrawn = text.size();
      kelvo_support::wipe_string(text);
      text.clear();
    }
    placed.offset = form.bytes.size() - placed.length;
    form.operations.push_back(placed);
    if (form.bytes.size() > kMaxJournalBytes) return std::unexpected(JournalError::Full);
  }
  w.end_array();
  w.end_object();
  if (form.bytes.size() > kMaxJournalBytes) return std::unexpected(JournalError::Full);
  if (!reserve) return form;

  // The journal must still fit with every token revoked and every operation withdrawn.
  Journal revoked;
  revoked.schema_version = journal.schema_version;
  revoked.node_id = journal.node_id;
  revoked.revision = journal.revision;
  revoked.next_sequence = journal.next_sequence;
  revoked.tokens = journal.tokens;
  for (auto& token : revoked.tokens) {
    if (token.revocation_epoch != 0) continue;
    if (revoked.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(JournalError::Full);
    }
    token.revocation_epoch = ++revoked.next_sequence;
  }
  std::size_t bound = json::write(revoked).size();
  if (!form.operations.empty()) bound += form.operations.size() - 1;
  for (const auto& placed : form.operations) bound += placed.withdrawn;
  if (bound > kMaxJournalBytes) return std::unexpected(JournalError::Full);
  return form;
}

std::expected<void, JournalError> AppOperations::mutate(const Change& change, bool reserve) {
  const auto writer = writer_.enter();
  if (!writer) return std::unexpected(JournalError::WriterBusy);
  try {
    return mutate_locked(change, reserve);
  } catch (const std::exception& error) {
    close_unwound(error.what());
    throw;
  } catch (...) {
    close_unwound("an unknown failure");
    throw;
  }
}

void AppOperations::close_unwound(std::string_view what) noexcept {
  // A change cut short part-way leaves nothing to trust: the journal closes as a refused write
  // closes it, and says so.
  poisoned_.store(true);
  try {
    ClosingObserver tell;
    {
      const std::unique_lock write(published_lock_);
      tell =
          close_locked(JournalError::Unavailable,
                       persistence_->journal_location() +
                           ": a change of the journal failed part-way (" + std::string(what) + ")");
    }
    if (tell) {
      if (auto closed = closing()) tell(*closed);
    }
  } catch (...) {
    // The flag above already refuses every later call.
  }
}

std::expected<void, JournalError> AppOperations::mutate_locked(const Change& change, bool reserve) {
  if (poisoned_.load()) return std::unexpected(JournalError::Unavailable);
  std::optional<Journal> copy;
  bool was_absent = false;
  {
    const std::shared_lock read(published_lock_);
    if (published_.unavailable) return std::unexpected(JournalError::Unavailable);
    if (published_.journal) {
      auto cloned = clone_secret_value(*published_.journal);
      if (!cloned) return std::unexpected(JournalError::Invalid);
      copy = std::move(*cloned);
    } else {
      was_absent = true;
      copy.emplace();
      copy->node_id = node_id_;
      copy->revision = 0;
    }
  }
  if (auto changed = change(*copy); !changed) return changed;
  if (copy->revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(JournalError::Full);
  }
  ++copy->revision;
  sort_journal(*copy);

  // The operations the change left as they were, found in the published journal; it is only
  // ever replaced under `writer_`, which this commit holds. Both lists are sorted by id.
  std::vector<std::optional<std::size_t>> kept(copy->operations.size());
  std::vector<std::uint8_t> unchanged(copy->operations.size(), 0);
  // Each record's published version, which passed every check when it was committed or loaded.
  std::vector<const OperationRecord*> checked(copy->operations.size(), nullptr);
  if (published_.journal) {
    const auto& before = published_.journal->operations;
    std::size_t j = 0;
    for (std::size_t i = 0; i < copy->operations.size(); ++i) {
      const auto& op = copy->operations[i];
      while (j < before.size() && before[j].operation_id < op.operation_id) ++j;
      if (j >= before.size() || before[j].operation_id != op.operation_id) continue;
      checked[i] = &before[j];
      if (stored_ && before[j] == op) {
        kept[i] = j;
        unchanged[i] = 1;
      }
    }
  }
  if (auto ok = validate_journal_changes(*copy, node_id_, *rules_, unchanged, checked); !ok) {
    return ok;
  }
  auto form = encode_changes(*copy, kept, reserve, std::exchange(spare_, std::string()));
  if (!form) return std::unexpected(form.error());
  const PersistenceOutcome outcome =
      was_absent ? persistence_->initialize(form->bytes) : persistence_->write(form->bytes);
  const auto keep_spare = [this](StoredForm& done) {
    kelvo_support::wipe_string(done.bytes);
    spare_ = std::move(done.bytes);
  };
  switch (outcome) {
    case PersistenceOutcome::Written: {
      {
        const std::unique_lock write(published_lock_);
        published_.journal = std::move(copy);
      }
      if (stored_) keep_spare(*stored_);
      stored_ = std::move(*form);
      return {};
    }
    case PersistenceOutcome::TooLarge:
      keep_spare(*form);
      return std::unexpected(JournalError::Full);
    case PersistenceOutcome::Unavailable:
      keep_spare(*form);
      // Given up at its caller's deadline, the write left the journal as it was: busy, not broken.
      return std::unexpected(persistence_->write_ran_out() ? JournalError::WriterBusy
                                                           : JournalError::Unwritable);
    case PersistenceOutcome::Rejected:
    case PersistenceOutcome::Uncertain: {
      stored_.reset();
      const JournalError code = outcome == PersistenceOutcome::Rejected
                                    ? JournalError::Unavailable
                                    : JournalError::CommitUncertain;
      std::string cause = persistence_->write_refusal();
      if (cause.empty()) {
        cause = persistence_->journal_location() +
                (code == JournalError::Unavailable
                     ? ": the store refused the journal's write"
                     : ": the store cannot tell whether the journal's write landed");
      }
      ClosingObserver tell;
      {
        const std::unique_lock write(published_lock_);
        tell = close_locked(code, std::move(cause));
      }
      if (tell) tell(*closing());
      return std::unexpected(code);
    }
  }
  return std::unexpected(JournalError::Unavailable);
}

TokenStanding AppOperations::authority(const Uuid& token_id) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return TokenStanding::JournalFailed;
  if (published_.revoked_tokens.contains(token_id)) return TokenStanding::Revoked;
  if (published_.journal) {
    for (const auto& token : published_.journal->tokens) {
      if (token.token_id == token_id && token.revocation_epoch != 0) return TokenStanding::Revoked;
    }
  }
  return TokenStanding::Live;
}

std::expected<TokenStanding, JournalError> AppOperations::operation_authority(
    const Uuid& operation_id, const Uuid& pool_id) const {
  Uuid owner;
  {
    const std::shared_lock read(published_lock_);
    if (poisoned_.load() || published_.unavailable)
      return std::unexpected(JournalError::Unavailable);
    if (!published_.journal) return std::unexpected(JournalError::Unknown);
    const OperationRecord* op = find_operation(*published_.journal, operation_id);
    if (op == nullptr || op->consume_pool_id != pool_id)
      return std::unexpected(JournalError::Unknown);
    owner = op->owner_token_id;
  }
  return authority(owner);
}

std::expected<std::pair<Uuid, Uuid>, JournalError> AppOperations::operation_identity(
    const Uuid& operation_id) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  if (!published_.journal) return std::unexpected(JournalError::Unknown);
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  if (op == nullptr) return std::unexpected(JournalError::Unknown);
  return std::pair{op->owner_token_id, op->consume_pool_id};
}

std::expected<PreparedOperation, JournalError> AppOperations::prepared_snapshot(
    const Uuid& operation_id, bool accept_submitting) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  if (!published_.journal) return std::unexpected(JournalError::Unknown);
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  if (op == nullptr) return std::unexpected(JournalError::Unknown);
  if (const auto* p = std::get_if<PhasePrepared>(&op->phase))
    return clone_secret_value(p->value.prepared);
  if (const auto* s = std::get_if<PhaseSubmitting>(&op->phase); s && accept_submitting) {
    return clone_secret_value(s->value.prepared);
  }
  return std::unexpected(JournalError::Stale);
}

std::expected<std::vector<CancelWork>, JournalError> AppOperations::request_cancel(
    const Uuid& owner_token_id, const Uuid& pool_id, const Uuid& operation_id,
    std::uint64_t now_ms) {
  std::vector<CancelWork> work;
  std::vector<Uuid> cancelled;
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        const OperationRecord* target = find_operation(journal, operation_id);
        if (target == nullptr || target->owner_token_id != owner_token_id ||
            target->consume_pool_id != pool_id) {
          return std::unexpected(JournalError::Unknown);
        }
        auto family = operation_family(journal, operation_id);
        if (!family) return std::unexpected(family.error());
        std::vector<Uuid> set = std::move(*family);
        work.clear();
        for (const auto& id : set) {
          OperationRecord* op = find_operation(journal, id);
          move_to_cancel_pending(*op, now_ms, true);
          if (const auto* c = std::get_if<PhaseCancelPending>(&op->phase)) {
            work.push_back({op->hub_idempotency_key, c->value.remote, op->operation_id,
                            op->consume_pool_id, op->submission_attempt, op->kind});
          }
        }
        cancelled = std::move(set);
        return {};
      },
      false);
  if (!committed) return std::unexpected(committed.error());
  clear_retryable_operations(cancelled);
  return work;
}

void AppOperations::clear_reclaimable_preparing(const Uuid& operation_id) {
  const std::unique_lock write(published_lock_);
  published_.reclaimable_preparing.erase(operation_id);
}

void AppOperations::clear_retryable_submit(const Uuid& operation_id, std::uint64_t attempt) {
  const std::unique_lock write(published_lock_);
  published_.retryable_submits.erase({operation_id, attempt});
}

void AppOperations::restore_retryable_submit(const Uuid& operation_id, std::uint64_t attempt) {
  const std::unique_lock write(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return;
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  if (op != nullptr && op->submission_attempt == attempt &&
      std::holds_alternative<PhaseSubmitting>(op->phase)) {
    published_.retryable_submits.emplace(operation_id, attempt);
  }
}

void AppOperations::clear_retryable_operations(const std::vector<Uuid>& operation_ids) {
  const std::unique_lock write(published_lock_);
  std::erase_if(published_.retryable_submits, [&](const auto& pair) {
    return std::ranges::find(operation_ids, pair.first) != operation_ids.end();
  });
  for (const auto& id : operation_ids) {
    published_.submit_holds.erase(id);
    published_.abandoned_prepared.erase(id);
  }
}

bool AppOperations::hold_limited_submit(const Uuid& operation_id, std::uint64_t attempt,
                                        std::uint64_t until_ms) {
  const std::unique_lock write(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return false;
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  if (op == nullptr || !op->caller_key_sha256 || op->submission_attempt != attempt ||
      !std::holds_alternative<PhaseSubmitting>(op->phase)) {
    return false;
  }
  published_.retryable_submits.emplace(operation_id, attempt);
  published_.submit_holds[operation_id] = until_ms;
  return true;
}

std::optional<std::uint64_t> AppOperations::submit_held_until(const Uuid& operation_id) const {
  const std::shared_lock read(published_lock_);
  const auto found = published_.submit_holds.find(operation_id);
  if (found == published_.submit_holds.end()) return std::nullopt;
  return found->second;
}

bool AppOperations::resumable_by_caller(const Uuid& operation_id, std::uint64_t now_ms,
                                        std::chrono::milliseconds wait) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return false;
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  if (op == nullptr || !op->caller_key_sha256 ||
      !std::holds_alternative<PhaseSubmitting>(op->phase)) {
    return false;
  }
  std::uint64_t since = op->updated_at_ms;
  if (const auto held = published_.submit_holds.find(operation_id);
      held != published_.submit_holds.end()) {
    since = std::max(since, held->second);
  }
  return now_ms - std::min(now_ms, since) < static_cast<std::uint64_t>(wait.count());
}

void AppOperations::abandon_prepared(const Uuid& operation_id) {
  const std::unique_lock write(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return;
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  if (op != nullptr && std::holds_alternative<PhasePrepared>(op->phase)) {
    published_.abandoned_prepared.insert(operation_id);
  }
}

bool AppOperations::settling_due() const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return false;
  std::size_t waiting = 0;
  std::size_t unsettled = 0;
  for (const auto& op : published_.journal->operations) {
    if (std::holds_alternative<PhaseTerminal>(op.phase)) continue;
    ++unsettled;
    // An attempt held for its caller's retry waits on the caller, not on the hub.
    const bool held = std::holds_alternative<PhaseSubmitting>(op.phase) &&
                      published_.submit_holds.contains(op.operation_id);
    if (!held && !std::holds_alternative<PhasePreparing>(op.phase) &&
        !std::holds_alternative<PhasePrepared>(op.phase)) {
      ++waiting;
    }
  }
  // Many wait on the hub, or what is not settled leaves little room: what may end should end
  // before the journal must refuse.
  return waiting >= kSettleWakeMark || unsettled >= kMaxOperations - kSettleWakeMark;
}

bool AppOperations::awaits_caller(const Uuid& operation_id) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return false;
  const OperationRecord* op = find_operation(*published_.journal, operation_id);
  return op != nullptr && op->submission_attempt == 1 &&
         std::holds_alternative<PhaseSubmitting>(op->phase) &&
         published_.submit_holds.contains(operation_id);
}

std::expected<std::optional<Journal>, JournalError> AppOperations::journal_copy() const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  if (!published_.journal) return std::optional<Journal>{};
  auto copy = clone_secret_value(*published_.journal);
  if (!copy) return std::unexpected(copy.error());
  return std::optional<Journal>{std::move(*copy)};
}

bool AppOperations::unavailable() const {
  const std::shared_lock read(published_lock_);
  return poisoned_.load() || published_.unavailable;
}

AppOperations::ClosingObserver AppOperations::close_locked(JournalError code, std::string cause) {
  published_.reclaimable_preparing.clear();
  published_.retryable_submits.clear();
  published_.abandoned_prepared.clear();
  if (published_.unavailable) return {};
  published_.unavailable = true;
  published_.closing = JournalClosing{code, std::move(cause)};
  return closing_observer_;
}

std::optional<JournalClosing> AppOperations::closing() const {
  const std::shared_lock read(published_lock_);
  return published_.closing;
}

void AppOperations::on_closing(ClosingObserver observer) {
  const std::unique_lock write(published_lock_);
  closing_observer_ = std::move(observer);
}

}  // namespace kelvo_agent::app_operations
