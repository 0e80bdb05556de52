// The journal's side of app tokens: tracking, revocation in two stages, the registry's
// confirmation, pruning, and the work lists the revocation routines and the reconciler read.

#include <algorithm>
#include <limits>
#include <set>

#include "agent/app_operations/app_operations_owner.hpp"

namespace kelvo_agent::app_operations {

namespace {

TokenRecord* tokens_find(Journal& journal, const Uuid& token_id) {
  for (auto& token : journal.tokens) {
    if (token.token_id == token_id) return &token;
  }
  return nullptr;
}

std::optional<CancelWork> tokens_cancel_work(const OperationRecord& op) {
  const auto* cancel = std::get_if<PhaseCancelPending>(&op.phase);
  if (cancel == nullptr) return std::nullopt;
  return CancelWork{op.hub_idempotency_key, cancel->value.remote, op.operation_id,
                    op.consume_pool_id, op.submission_attempt, op.kind};
}

std::optional<Uuid> sealed_job_id(const RemoteBinding& binding) {
  if (const auto* run = std::get_if<LlmRunBinding>(&binding)) {
    if (run->prompt_custody == PromptCustody::Sealed) return run->job_id;
  } else if (const auto* embed = std::get_if<EmbeddingBinding>(&binding)) {
    if (embed->prompt_custody == PromptCustody::Sealed) return embed->job_id;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, JournalError> AppOperations::track_tokens(const std::vector<Uuid>& token_ids) {
  if (token_ids.empty()) {
    if (unavailable()) return std::unexpected(JournalError::Unavailable);
    return {};
  }
  const std::set<Uuid> unique(token_ids.begin(), token_ids.end());
  if (unique.size() != token_ids.size()) return std::unexpected(JournalError::Invalid);
  for (const auto& id : token_ids) {
    const TokenStanding standing = authority(id);
    if (standing == TokenStanding::Revoked) return std::unexpected(JournalError::TokenRevoked);
    if (standing == TokenStanding::JournalFailed) return std::unexpected(JournalError::Unavailable);
  }
  return mutate([&](Journal& journal) -> std::expected<void, JournalError> {
    std::size_t missing = 0;
    for (const auto& id : token_ids) {
      const TokenRecord* token = tokens_find(journal, id);
      if (token == nullptr) {
        ++missing;
      } else if (token->revocation_epoch != 0) {
        return std::unexpected(JournalError::TokenRevoked);
      }
    }
    if (missing + journal.tokens.size() > kMaxTokens) return std::unexpected(JournalError::Full);
    for (const auto& id : token_ids) {
      if (tokens_find(journal, id) == nullptr) journal.tokens.push_back({id, 0, false});
    }
    return {};
  });
}

std::expected<std::vector<Uuid>, JournalError> AppOperations::tracked_token_ids() const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  std::vector<Uuid> ids;
  if (published_.journal) {
    for (const auto& token : published_.journal->tokens) ids.push_back(token.token_id);
  }
  return ids;
}

std::expected<std::vector<CancelWork>, JournalError> AppOperations::revoke_token(const Uuid& token_id,
                                                                                 std::uint64_t now_ms) {
  {
    // Refused at once, before anything is stored.
    std::unique_lock write(published_lock_);
    if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
    const bool untrackable = published_.journal &&
                             tokens_find(*published_.journal, token_id) == nullptr &&
                             published_.journal->tokens.size() >= kMaxTokens;
    if (!published_.revoked_tokens.contains(token_id)) {
      if (untrackable || published_.revoked_tokens.size() >= kMaxTokens) {
        // Nowhere to keep the revocation: every token is refused until the daemon restarts.
        auto tell = close_locked(JournalError::Unavailable,
                                 persistence_->journal_location() +
                                     ": no room is left to keep another app token's revocation");
        write.unlock();
        if (tell) tell(*closing());
        return std::unexpected(JournalError::Unavailable);
      }
      published_.revoked_tokens.insert(token_id);
    }
  }
  std::vector<CancelWork> work;
  std::vector<Uuid> collected;
  bool skip_write = false;
  // Nothing changes for a token already revoked whose operations are all withdrawn.
  {
    auto copy = journal_copy();
    if (!copy) return std::unexpected(copy.error());
    if (*copy) {
      const TokenRecord* token = tokens_find(**copy, token_id);
      if (token != nullptr && token->revocation_epoch != 0) {
        bool settled = true;
        for (const auto& op : (*copy)->operations) {
          if (op.owner_token_id != token_id) continue;
          collected.push_back(op.operation_id);
          const auto* terminal = std::get_if<PhaseTerminal>(&op.phase);
          const bool withdrawn = std::holds_alternative<PhaseCancelPending>(op.phase) ||
                                 (terminal != nullptr && !terminal->retained_output);
          if (!withdrawn) settled = false;
          if (auto one = tokens_cancel_work(op)) work.push_back(std::move(*one));
        }
        skip_write = settled;
      }
    }
  }
  if (!skip_write) {
    work.clear();
    collected.clear();
    auto committed = mutate(
        [&](Journal& journal) -> std::expected<void, JournalError> {
          work.clear();
          collected.clear();
          TokenRecord* token = tokens_find(journal, token_id);
          const bool already = token != nullptr && token->revocation_epoch != 0;
          for (const auto& op : journal.operations) {
            if (op.owner_token_id == token_id) collected.push_back(op.operation_id);
          }
          if (token == nullptr) {
            if (journal.tokens.size() >= kMaxTokens) return std::unexpected(JournalError::Full);
            journal.tokens.push_back({token_id, 0, false});
            token = &journal.tokens.back();
          }
          if (!already) {
            if (journal.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
              return std::unexpected(JournalError::Full);
            }
            ++journal.next_sequence;
          }
          if (token->revocation_epoch == 0) {
            token->revocation_epoch = journal.next_sequence;
            token->registry_revocation_confirmed = false;
          }
          for (auto& op : journal.operations) {
            if (op.owner_token_id != token_id) continue;
            move_to_cancel_pending(op, now_ms, false);
            if (auto one = tokens_cancel_work(op)) work.push_back(std::move(*one));
          }
          return {};
        },
        false);
    if (!committed) return std::unexpected(committed.error());
  }
  clear_retryable_operations(collected);
  return work;
}

std::expected<void, JournalError> AppOperations::confirm_registry_revoked(const Uuid& token_id) {
  {
    auto copy = journal_copy();
    if (!copy) return std::unexpected(copy.error());
    const TokenRecord* token = *copy ? tokens_find(**copy, token_id) : nullptr;
    if (token == nullptr) return std::unexpected(JournalError::Unknown);
    if (token->revocation_epoch == 0) return std::unexpected(JournalError::Invalid);
    if (token->registry_revocation_confirmed) return {};
  }
  return mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        TokenRecord* token = tokens_find(journal, token_id);
        if (token == nullptr) return std::unexpected(JournalError::Unknown);
        if (token->revocation_epoch == 0) return std::unexpected(JournalError::Invalid);
        token->registry_revocation_confirmed = true;
        return {};
      },
      false);
}

std::expected<void, JournalError> AppOperations::prune_confirmed_dead_token(const Uuid& token_id) {
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        const TokenRecord* token = tokens_find(journal, token_id);
        if (token == nullptr) return std::unexpected(JournalError::Unknown);
        if (token->revocation_epoch == 0 || !token->registry_revocation_confirmed) {
          return std::unexpected(JournalError::Invalid);
        }
        for (const auto& op : journal.operations) {
          if (op.owner_token_id == token_id && !std::holds_alternative<PhaseTerminal>(op.phase)) {
            return std::unexpected(JournalError::Busy);
          }
        }
        std::erase_if(journal.operations,
                      [&](const OperationRecord& op) { return op.owner_token_id == token_id; });
        std::erase_if(journal.tokens, [&](const TokenRecord& t) { return t.token_id == token_id; });
        return {};
      },
      false);
  if (!committed) return committed;
  const std::unique_lock write(published_lock_);
  if (poisoned_.load()) return std::unexpected(JournalError::Unavailable);
  published_.revoked_tokens.erase(token_id);
  const auto still_there = [&](const Uuid& id) {
    return published_.journal &&
           std::ranges::any_of(published_.journal->operations,
                               [&](const OperationRecord& op) { return op.operation_id == id; });
  };
  std::erase_if(published_.reclaimable_preparing, [&](const Uuid& id) { return !still_there(id); });
  std::erase_if(published_.retryable_submits,
                [&](const auto& pair) { return !still_there(pair.first); });
  return {};
}

std::expected<std::vector<RevokedTokenMaintenance>, JournalError>
AppOperations::revoked_token_maintenance() const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  std::vector<RevokedTokenMaintenance> out;
  if (!published_.journal) return out;
  for (const auto& token : published_.journal->tokens) {
    if (token.revocation_epoch == 0) continue;
    RevokedTokenMaintenance entry;
    entry.token_id = token.token_id;
    entry.registry_confirmed = token.registry_revocation_confirmed;
    std::set<Uuid> sealed;
    for (const auto& op : published_.journal->operations) {
      if (op.owner_token_id != token.token_id) continue;
      if (auto one = tokens_cancel_work(op)) entry.cancel_work.push_back(std::move(*one));
      if (const RemoteBinding* remote = phase_remote(op.phase)) {
        if (auto job = sealed_job_id(*remote)) sealed.insert(*job);
      }
    }
    entry.sealed_job_ids.assign(sealed.begin(), sealed.end());
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<Uuid>, JournalError> AppOperations::unreadable_sealed_job_ids() const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  std::set<Uuid> jobs;
  if (!published_.journal) return std::vector<Uuid>{};
  std::set<Uuid> revoked = published_.revoked_tokens;
  for (const auto& token : published_.journal->tokens) {
    if (token.revocation_epoch != 0) revoked.insert(token.token_id);
  }
  for (const auto& op : published_.journal->operations) {
    const RemoteBinding* remote = phase_remote(op.phase);
    if (remote == nullptr) continue;
    const auto* terminal = std::get_if<PhaseTerminal>(&op.phase);
    const bool withdrawn = std::holds_alternative<PhaseCancelPending>(op.phase) ||
                           (terminal != nullptr && terminal->outcome != TerminalOutcome::Completed);
    if (!revoked.contains(op.owner_token_id) && !withdrawn) continue;
    if (auto job = sealed_job_id(*remote)) jobs.insert(*job);
  }
  return std::vector<Uuid>(jobs.begin(), jobs.end());
}

std::expected<std::vector<Uuid>, JournalError> AppOperations::reconciliation_ids() const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  std::vector<Uuid> ids;
  if (!published_.journal) return ids;
  for (const auto& op : published_.journal->operations) {
    if (std::holds_alternative<PhaseSubmitting>(op.phase) ||
        std::holds_alternative<PhaseActive>(op.phase) ||
        std::holds_alternative<PhaseCancelPending>(op.phase)) {
      ids.push_back(op.operation_id);
    }
  }
  return ids;
}

std::expected<CancelWork, JournalError> AppOperations::cancellation_work(const Uuid& operation_id) const {
  const std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  if (!published_.journal) return std::unexpected(JournalError::Unknown);
  for (const auto& op : published_.journal->operations) {
    if (op.operation_id != operation_id) continue;
    if (auto one = tokens_cancel_work(op)) return std::move(*one);
    break;
  }
  return std::unexpected(JournalError::Stale);
}

}  // namespace kelvo_agent::app_operations
