// From a stored preparation to the hub and back: each submission attempt is made durable before
// its post, a receipt binds the hub's identities, and a terminal outcome ends the operation.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "agent/app_operations/app_operations_owner.hpp"

namespace kelvo_agent::app_operations {

namespace {

constexpr std::uint64_t kSettleMaxCounter = std::numeric_limits<std::uint64_t>::max();

JournalError settle_refusal(TokenStanding standing) {
  return standing == TokenStanding::Revoked ? JournalError::TokenRevoked
                                            : JournalError::Unavailable;
}

struct AttemptRaised {
  std::string hub_key;
  std::uint64_t attempt = 0;
};

}  // namespace

std::expected<std::optional<PreparedOutputRecovery>, JournalError> phase_output_recovery(
    const OperationPhase& phase, OperationKind kind, const PreparedRequestRules& rules) {
  const PreparedOperation* prepared = nullptr;
  if (!std::holds_alternative<PhaseTerminal>(phase)) prepared = phase_prepared_operation(phase);
  if (prepared == nullptr) return std::unexpected(JournalError::Stale);
  const PreparedText* text = nullptr;
  if (const auto* chat = std::get_if<PreparedChatText>(prepared)) text = chat;
  if (const auto* embed = std::get_if<PreparedEmbedText>(prepared)) text = embed;
  if (text == nullptr) return std::optional<PreparedOutputRecovery>{};
  auto facts = rules.inspect(kind, text->json);
  if (!facts) return std::unexpected(JournalError::Invalid);
  return std::move(facts->output_recovery);
}

std::expected<Submission, JournalError> AppOperations::begin_submit(const Uuid& operation_id,
                                                                    const Uuid& pool_id,
                                                                    std::uint64_t now_ms) {
  auto standing = operation_authority(operation_id, pool_id);
  if (!standing) return std::unexpected(standing.error());
  if (*standing != TokenStanding::Live) return std::unexpected(settle_refusal(*standing));
  auto prepared = prepared_snapshot(operation_id, false);
  if (!prepared) return std::unexpected(prepared.error());

  AttemptRaised raised;
  auto committed = mutate([&](Journal& journal) -> std::expected<void, JournalError> {
    OperationRecord* op = find_operation(journal, operation_id);
    if (op == nullptr || op->consume_pool_id != pool_id)
      return std::unexpected(JournalError::Unknown);
    auto* held = std::get_if<PhasePrepared>(&op->phase);
    if (held == nullptr) return std::unexpected(JournalError::Stale);
    if (op->submission_attempt == kSettleMaxCounter) return std::unexpected(JournalError::Full);
    ++op->submission_attempt;
    stamp_updated(*op, now_ms);
    PreparedState state = std::move(held->value);
    op->phase = PhaseSubmitting{std::move(state)};
    raised = {op->hub_idempotency_key, op->submission_attempt};
    return {};
  });
  if (!committed) return std::unexpected(committed.error());

  auto identity = operation_identity(operation_id);
  if (!identity) return std::unexpected(identity.error());
  const Uuid owner = identity->first;
  // The attempt is durable; it is handed out only if the owner is still live.
  if (const auto now_standing = authority(owner); now_standing != TokenStanding::Live) {
    (void)request_cancel(owner, pool_id, operation_id, now_ms);
    return std::unexpected(settle_refusal(now_standing));
  }
  return Submission{operation_id,         pool_id,
                    raised.attempt,       raised.hub_key,
                    std::move(*prepared), {operation_id, owner, node_id_, pool_id, raised.attempt}};
}

std::expected<Submission, JournalError> AppOperations::begin_explicit_retry(
    const Uuid& owner_token_id, const Uuid& pool_id, const Uuid& operation_id,
    std::uint64_t expected_attempt, std::uint64_t now_ms) {
  auto standing = operation_authority(operation_id, pool_id);
  if (!standing) return std::unexpected(standing.error());
  if (*standing != TokenStanding::Live) return std::unexpected(settle_refusal(*standing));
  {
    const std::unique_lock write(published_lock_);
    if (poisoned_.load() || published_.unavailable)
      return std::unexpected(JournalError::Unavailable);
    if (!published_.journal) return std::unexpected(JournalError::Unknown);
    const auto& ops = published_.journal->operations;
    const auto it = std::ranges::find(ops, operation_id, &OperationRecord::operation_id);
    if (it == ops.end() || it->owner_token_id != owner_token_id || it->consume_pool_id != pool_id) {
      return std::unexpected(JournalError::Unknown);
    }
    if (it->submission_attempt != expected_attempt ||
        !std::holds_alternative<PhaseSubmitting>(it->phase)) {
      return std::unexpected(JournalError::Stale);
    }
    if (published_.retryable_submits.erase({operation_id, expected_attempt}) == 0) {
      return std::unexpected(JournalError::Busy);
    }
  }
  auto prepared = prepared_snapshot(operation_id, true);
  if (!prepared) {
    restore_retryable_submit(operation_id, expected_attempt);
    return std::unexpected(prepared.error());
  }
  AttemptRaised raised;
  auto committed = mutate([&](Journal& journal) -> std::expected<void, JournalError> {
    OperationRecord* op = find_operation(journal, operation_id);
    if (op == nullptr || op->owner_token_id != owner_token_id || op->consume_pool_id != pool_id) {
      return std::unexpected(JournalError::Unknown);
    }
    if (op->submission_attempt != expected_attempt ||
        !std::holds_alternative<PhaseSubmitting>(op->phase)) {
      return std::unexpected(JournalError::Stale);
    }
    if (op->submission_attempt == kSettleMaxCounter) return std::unexpected(JournalError::Full);
    ++op->submission_attempt;
    stamp_updated(*op, now_ms);
    raised = {op->hub_idempotency_key, op->submission_attempt};
    return {};
  });
  if (!committed) {
    restore_retryable_submit(operation_id, expected_attempt);
    return std::unexpected(committed.error());
  }
  if (const auto now_standing = authority(owner_token_id); now_standing != TokenStanding::Live) {
    (void)request_cancel(owner_token_id, pool_id, operation_id, now_ms);
    return std::unexpected(settle_refusal(now_standing));
  }
  return Submission{
      operation_id,         pool_id,
      raised.attempt,       raised.hub_key,
      std::move(*prepared), {operation_id, owner_token_id, node_id_, pool_id, raised.attempt}};
}

std::expected<bool, JournalError> AppOperations::record_receipt(const Submission& submission,
                                                                const RemoteBinding& binding,
                                                                std::uint64_t now_ms) {
  bool recheck = false;
  bool cancel_pending = false;
  auto committed = mutate([&](Journal& journal) -> std::expected<void, JournalError> {
    OperationRecord* op = find_operation(journal, submission.operation_id);
    if (op == nullptr) return std::unexpected(JournalError::Unknown);
    const TokenStanding standing = authority(op->owner_token_id);
    if (op->submission_attempt != submission.submission_attempt ||
        op->consume_pool_id != submission.consume_pool_id || op->kind != binding_kind(binding)) {
      return std::unexpected(JournalError::Stale);
    }
    if (auto ok = validate_remote_for_operation(*op, binding, *rules_); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto* s = std::get_if<PhaseSubmitting>(&op->phase)) {
      PreparedState held = std::move(s->value);
      if (standing == TokenStanding::Live) {
        op->phase = PhaseActive{std::move(held), binding};
        recheck = true;
        cancel_pending = false;
      } else {
        op->phase = PhaseCancelPending{
            {std::move(held.effective_request_sha256), std::move(held.prepared), binding, true}};
        recheck = false;
        cancel_pending = true;
      }
    } else if (auto* a = std::get_if<PhaseActive>(&op->phase);
               a != nullptr && remote_identity_compatible(a->remote, binding)) {
      a->remote = binding;
      recheck = true;
      cancel_pending = false;
    } else if (auto* c = std::get_if<PhaseCancelPending>(&op->phase);
               c != nullptr && c->value.had_submission &&
               (!c->value.remote || remote_identity_compatible(*c->value.remote, binding))) {
      c->value.remote = binding;
      recheck = false;
      cancel_pending = true;
    } else {
      return std::unexpected(JournalError::Stale);
    }
    stamp_updated(*op, now_ms);
    return {};
  });
  if (!committed) return std::unexpected(committed.error());
  clear_retryable_submit(submission.operation_id, submission.submission_attempt);
  auto identity = operation_identity(submission.operation_id);
  if (!identity) return std::unexpected(identity.error());
  if (recheck && authority(identity->first) != TokenStanding::Live) {
    (void)request_cancel(identity->first, identity->second, submission.operation_id, now_ms);
    return true;
  }
  return cancel_pending;
}

std::expected<void, JournalError> AppOperations::record_terminal(
    const Uuid& operation_id, const Uuid& pool_id, TerminalOutcome outcome,
    const std::optional<RemoteBinding>& binding, std::uint64_t now_ms) {
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        OperationRecord* op = find_operation(journal, operation_id);
        if (op == nullptr || op->consume_pool_id != pool_id) {
          return std::unexpected(JournalError::Unknown);
        }
        const RemoteBinding* held = phase_remote(op->phase);
        if (auto* done = std::get_if<PhaseTerminal>(&op->phase)) {
          // Only a repetition of the same end is accepted; it changes nothing.
          const bool same_binding =
              (!done->remote && !binding) ||
              (done->remote && binding && remote_identity_compatible(*done->remote, *binding));
          if (done->outcome != outcome || !same_binding)
            return std::unexpected(JournalError::Stale);
          return {};
        }
        const bool accepted = std::visit(
            [&]<typename P>(const P& phase) {
              if constexpr (std::is_same_v<P, PhaseSubmitting>) return binding.has_value();
              if constexpr (std::is_same_v<P, PhaseActive>) return true;
              if constexpr (std::is_same_v<P, PhaseCancelPending>) {
                return !(phase.value.had_submission && !phase.value.remote && !binding);
              }
              return false;
            },
            op->phase);
        if (!accepted) return std::unexpected(JournalError::Stale);
        std::optional<RemoteBinding> final_binding;
        if (binding) {
          if (auto ok = validate_remote_for_operation(*op, *binding, *rules_); !ok) {
            return std::unexpected(ok.error());
          }
          if (held != nullptr && !remote_identity_compatible(*held, *binding)) {
            return std::unexpected(JournalError::Stale);
          }
          final_binding = binding;
        } else if (held != nullptr) {
          final_binding = *held;
        }
        std::optional<PreparedOutputRecovery> retained;
        if (outcome == TerminalOutcome::Completed &&
            authority(op->owner_token_id) == TokenStanding::Live) {
          auto recovery = phase_output_recovery(op->phase, op->kind, *rules_);
          if (!recovery) return std::unexpected(recovery.error());
          retained = std::move(*recovery);
        }
        op->phase =
            PhaseTerminal{outcome, std::move(final_binding), std::move(retained), std::nullopt};
        stamp_updated(*op, now_ms);
        return {};
      },
      false);
  if (!committed) return committed;
  clear_reclaimable_preparing(operation_id);
  clear_retryable_operations({operation_id});
  return {};
}

std::expected<ReconcileWork, JournalError> AppOperations::reconciliation_work(
    const Uuid& operation_id) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  if (!published_.journal) return std::unexpected(JournalError::Unknown);
  const auto& ops = published_.journal->operations;
  const auto it = std::ranges::find(ops, operation_id, &OperationRecord::operation_id);
  if (it == ops.end()) return std::unexpected(JournalError::Unknown);
  const PreparedState* state = nullptr;
  const std::string* digest = nullptr;
  const PreparedOperation* prepared = nullptr;
  std::optional<RemoteBinding> remote;
  bool cancel_requested = false;
  if (const auto* s = std::get_if<PhaseSubmitting>(&it->phase)) {
    state = &s->value;
  } else if (const auto* a = std::get_if<PhaseActive>(&it->phase)) {
    state = &a->value;
    remote = a->remote;
  } else if (const auto* c = std::get_if<PhaseCancelPending>(&it->phase)) {
    if (!c->value.had_submission || !c->value.prepared) return std::unexpected(JournalError::Stale);
    if (!c->value.effective_request_sha256) return std::unexpected(JournalError::Invalid);
    digest = &*c->value.effective_request_sha256;
    prepared = &*c->value.prepared;
    remote = c->value.remote;
    cancel_requested = true;
  } else {
    return std::unexpected(JournalError::Stale);
  }
  if (state != nullptr) {
    digest = &state->effective_request_sha256;
    prepared = &state->prepared;
  }
  auto copy = clone_secret_value(*prepared);
  if (!copy) return std::unexpected(copy.error());
  return ReconcileWork{it->hub_idempotency_key, *digest,
                       std::move(*copy),        std::move(remote),
                       it->operation_id,        it->owner_token_id,
                       it->requester_node_id,   it->consume_pool_id,
                       it->submission_attempt,  it->kind,
                       cancel_requested};
}

std::expected<void, JournalError> AppOperations::record_reconciled_terminal(
    const Uuid& operation_id, const Uuid& pool_id, std::uint64_t attempt, TerminalOutcome outcome,
    const RemoteBinding& binding, std::uint64_t now_ms) {
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        OperationRecord* op = find_operation(journal, operation_id);
        if (op == nullptr) return std::unexpected(JournalError::Unknown);
        const TokenStanding standing = authority(op->owner_token_id);
        if (op->consume_pool_id != pool_id || op->submission_attempt != attempt ||
            op->kind != binding_kind(binding)) {
          return std::unexpected(JournalError::Stale);
        }
        // A settled operation no longer holds its request, so a repeat is matched on what it
        // kept: the same outcome under a compatible binding.
        if (const auto* done = std::get_if<PhaseTerminal>(&op->phase)) {
          if (!done->remote || done->outcome != outcome ||
              !remote_identity_compatible(*done->remote, binding)) {
            return std::unexpected(JournalError::Stale);
          }
          return {};
        }
        if (auto ok = validate_remote_for_operation(*op, binding, *rules_); !ok) {
          return std::unexpected(ok.error());
        }
        if (const RemoteBinding* held = phase_remote(op->phase);
            held != nullptr && !remote_identity_compatible(*held, binding)) {
          return std::unexpected(JournalError::Stale);
        }
        const bool cancel_pending = std::holds_alternative<PhaseCancelPending>(op->phase);
        if (!cancel_pending && !std::holds_alternative<PhaseSubmitting>(op->phase) &&
            !std::holds_alternative<PhaseActive>(op->phase)) {
          return std::unexpected(JournalError::Stale);
        }
        TerminalOutcome stored = outcome;
        std::optional<PreparedOutputRecovery> retained;
        if (standing != TokenStanding::Live || cancel_pending) {
          stored = TerminalOutcome::Cancelled;
        } else if (outcome == TerminalOutcome::Completed) {
          auto recovery = phase_output_recovery(op->phase, op->kind, *rules_);
          if (!recovery) return std::unexpected(recovery.error());
          retained = std::move(*recovery);
        }
        op->phase = PhaseTerminal{stored, binding, std::move(retained), std::nullopt};
        stamp_updated(*op, now_ms);
        return {};
      },
      false);
  if (!committed) return committed;
  clear_retryable_submit(operation_id, attempt);
  clear_reclaimable_preparing(operation_id);
  return {};
}

std::expected<void, JournalError> AppOperations::end_unposted_attempt(
    const Uuid& operation_id, const Uuid& pool_id, std::uint64_t attempt,
    const std::optional<std::string>& refusal_code, std::uint64_t now_ms) {
  if (refusal_code && !refusal_code_ok(*refusal_code))
    return std::unexpected(JournalError::Invalid);
  std::vector<Uuid> family{operation_id};
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        OperationRecord* op = find_operation(journal, operation_id);
        if (op == nullptr || op->consume_pool_id != pool_id || op->submission_attempt != attempt) {
          return std::unexpected(JournalError::Stale);
        }
        const auto* pending = std::get_if<PhaseCancelPending>(&op->phase);
        if (!std::holds_alternative<PhaseSubmitting>(op->phase) &&
            (pending == nullptr || pending->value.remote)) {
          return std::unexpected(JournalError::Stale);
        }
        auto members = operation_family(journal, operation_id);
        if (!members) return std::unexpected(members.error());
        family = std::move(*members);
        for (std::size_t i = 1; i < family.size(); ++i) {
          move_to_cancel_pending(*find_operation(journal, family[i]), now_ms, true);
        }
        // An owner who asked to cancel meanwhile gets the cancel, whatever the hub said.
        if (refusal_code && pending == nullptr) {
          op->phase =
              PhaseTerminal{TerminalOutcome::Refused, std::nullopt, std::nullopt, *refusal_code};
        } else {
          op->phase =
              PhaseTerminal{TerminalOutcome::Cancelled, std::nullopt, std::nullopt, std::nullopt};
        }
        stamp_updated(*op, now_ms);
        return {};
      },
      false);
  if (!committed) return committed;
  for (const auto& id : family) clear_reclaimable_preparing(id);
  clear_retryable_operations(family);
  return {};
}

std::expected<AbandonedEnds, JournalError> AppOperations::end_abandoned(
    std::uint64_t now_ms, std::chrono::milliseconds wait) {
  // What nobody in this process carries on, as memory knows it; the change checks each record
  // again, since a caller's retry may have taken it up meanwhile.
  std::set<Uuid> uncarried;
  std::set<Uuid> left_prepared;
  std::map<Uuid, std::uint64_t> holds;
  const auto wait_ms = static_cast<std::uint64_t>(wait.count());
  const auto waited = [&](std::uint64_t since) {
    return now_ms - std::min(now_ms, since) >= wait_ms;
  };
  // Whether the record is due to end, and as a keyed one (refused) or not (cancelled).
  const auto due = [&](const OperationRecord& op) -> std::optional<std::size_t AbandonedEnds::*> {
    const bool keyed = op.caller_key_sha256.has_value();
    if (std::holds_alternative<PhasePreparing>(op.phase)) {
      if (uncarried.contains(op.operation_id) && (!keyed || waited(op.updated_at_ms))) {
        return &AbandonedEnds::preparing;
      }
    } else if (std::holds_alternative<PhasePrepared>(op.phase)) {
      if ((!keyed && left_prepared.contains(op.operation_id)) || waited(op.updated_at_ms)) {
        return &AbandonedEnds::prepared;
      }
    } else if (std::holds_alternative<PhaseSubmitting>(op.phase)) {
      // Only a first attempt held after taking nothing is surely unknown to the hub.
      const auto held = holds.find(op.operation_id);
      if (keyed && op.submission_attempt == 1 && held != holds.end() &&
          waited(std::max(op.updated_at_ms, held->second))) {
        return &AbandonedEnds::submitting;
      }
    }
    return std::nullopt;
  };
  {
    const std::unique_lock write(published_lock_);
    if (poisoned_.load() || published_.unavailable)
      return std::unexpected(JournalError::Unavailable);
    if (!published_.journal) return AbandonedEnds{};
    // Preparations submitted or settled since need no ending any more.
    std::erase_if(published_.abandoned_prepared, [&](const Uuid& id) {
      const OperationRecord* op = find_operation(*published_.journal, id);
      return op == nullptr || !std::holds_alternative<PhasePrepared>(op->phase);
    });
    uncarried = published_.reclaimable_preparing;
    left_prepared = published_.abandoned_prepared;
    holds = published_.submit_holds;
    if (std::ranges::none_of(published_.journal->operations,
                             [&](const auto& op) { return due(op).has_value(); })) {
      return AbandonedEnds{};
    }
  }
  AbandonedEnds ended;
  std::vector<Uuid> touched;
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        ended = {};
        touched.clear();
        std::vector<std::pair<Uuid, std::size_t AbandonedEnds::*>> ending;
        for (const auto& op : journal.operations) {
          if (auto counted = due(op)) ending.emplace_back(op.operation_id, *counted);
        }
        // Taken up meanwhile: nothing to write.
        if (ending.empty()) return std::unexpected(JournalError::Stale);
        for (const auto& [id, counted] : ending) {
          auto members = operation_family(journal, id);
          if (!members) return std::unexpected(members.error());
          const std::vector<Uuid>& family = *members;
          OperationRecord* op = find_operation(journal, id);
          // A parent ended in this commit may have moved this one on already.
          if (!due(*op)) continue;
          for (std::size_t i = 1; i < family.size(); ++i) {
            move_to_cancel_pending(*find_operation(journal, family[i]), now_ms, true);
          }
          if (op->caller_key_sha256) {
            op->phase = PhaseTerminal{TerminalOutcome::Refused, std::nullopt, std::nullopt,
                                      std::string(kUnresolvedCode)};
          } else {
            op->phase =
                PhaseTerminal{TerminalOutcome::Cancelled, std::nullopt, std::nullopt, std::nullopt};
          }
          stamp_updated(*op, now_ms);
          ++(ended.*counted);
          touched.insert(touched.end(), family.begin(), family.end());
        }
        return {};
      },
      false);
  if (!committed) {
    if (committed.error() == JournalError::Stale) return AbandonedEnds{};
    return std::unexpected(committed.error());
  }
  for (const auto& id : touched) clear_reclaimable_preparing(id);
  clear_retryable_operations(touched);
  return ended;
}

void AppOperations::mark_retryable_submit(const Uuid& operation_id, const Uuid& pool_id,
                                          std::uint64_t attempt) {
  const std::unique_lock write(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return;
  const auto& ops = published_.journal->operations;
  const auto it = std::ranges::find(ops, operation_id, &OperationRecord::operation_id);
  if (it != ops.end() && it->consume_pool_id == pool_id && it->submission_attempt == attempt &&
      std::holds_alternative<PhaseSubmitting>(it->phase)) {
    published_.retryable_submits.emplace(operation_id, attempt);
  }
}

}  // namespace kelvo_agent::app_operations
