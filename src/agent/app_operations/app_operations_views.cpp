// The preparation commit and the reads through which an app reaches only its own operations.

#include <algorithm>

#include "agent/app_operations/app_operations_owner.hpp"

namespace kelvo_agent::app_operations {

namespace {

const OperationRecord* views_owned(const Journal& journal, const Uuid& owner, const Uuid& pool,
                                   const Uuid& id) {
  const OperationRecord* op = find_operation(journal, id);
  if (op == nullptr || op->owner_token_id != owner || op->consume_pool_id != pool) return nullptr;
  return op;
}

JournalError views_refusal(TokenStanding standing) {
  return standing == TokenStanding::Revoked ? JournalError::TokenRevoked : JournalError::Unavailable;
}

}  // namespace

std::expected<AppOperations::OwnerRead, JournalError> AppOperations::owner_read(
    const Uuid& owner_token_id) const {
  // Asked once more under the read side, so a revocation landing meanwhile is seen.
  if (const auto standing = authority(owner_token_id); standing != TokenStanding::Live) {
    return std::unexpected(views_refusal(standing));
  }
  std::shared_lock read(published_lock_);
  if (poisoned_.load() || published_.unavailable) return std::unexpected(JournalError::Unavailable);
  if (published_.revoked_tokens.contains(owner_token_id)) {
    return std::unexpected(JournalError::TokenRevoked);
  }
  if (!published_.journal) return std::unexpected(JournalError::Unknown);
  for (const auto& token : published_.journal->tokens) {
    if (token.token_id == owner_token_id && token.revocation_epoch != 0) {
      return std::unexpected(JournalError::TokenRevoked);
    }
  }
  return OwnerRead{std::move(read), &*published_.journal};
}

std::expected<OperationView, JournalError> AppOperations::owner_operation_view(
    const Uuid& owner_token_id, const Uuid& pool_id, const Uuid& operation_id) const {
  auto checked = owner_read(owner_token_id);
  if (!checked) return std::unexpected(checked.error());
  const Journal& journal = *checked->second;
  const OperationRecord* op = views_owned(journal, owner_token_id, pool_id, operation_id);
  if (op == nullptr) return std::unexpected(JournalError::Unknown);
  return view(*op);
}

std::expected<std::optional<RemoteBinding>, JournalError> AppOperations::owner_remote_binding(
    const Uuid& owner_token_id, const Uuid& pool_id, const Uuid& operation_id) const {
  auto checked = owner_read(owner_token_id);
  if (!checked) return std::unexpected(checked.error());
  const Journal& journal = *checked->second;
  const OperationRecord* op = views_owned(journal, owner_token_id, pool_id, operation_id);
  if (op == nullptr) return std::unexpected(JournalError::Unknown);
  const RemoteBinding* remote = phase_remote(op->phase);
  if (remote == nullptr) return std::optional<RemoteBinding>{};
  return std::optional<RemoteBinding>{*remote};
}

std::expected<std::pair<Uuid, OperationKind>, JournalError> AppOperations::owner_operation_locator(
    const Uuid& owner_token_id, const Uuid& operation_id) const {
  auto checked = owner_read(owner_token_id);
  if (!checked) return std::unexpected(checked.error());
  const Journal& journal = *checked->second;
  const OperationRecord* op = find_operation(journal, operation_id);
  if (op == nullptr || op->owner_token_id != owner_token_id) {
    return std::unexpected(JournalError::Unknown);
  }
  return std::pair{op->consume_pool_id, op->kind};
}

std::expected<std::pair<Uuid, Uuid>, JournalError> AppOperations::owner_remote_locator(
    const Uuid& owner_token_id, OperationKind kind, const Uuid& remote_id) const {
  auto checked = owner_read(owner_token_id);
  if (!checked) return std::unexpected(checked.error());
  const Journal& journal = *checked->second;
  std::optional<std::pair<Uuid, Uuid>> found;
  for (const auto& op : journal.operations) {
    if (op.owner_token_id != owner_token_id || op.kind != kind) continue;
    const RemoteBinding* remote = phase_remote(op.phase);
    if (remote == nullptr || primary_remote_id(*remote) != remote_id) continue;
    if (found) return std::unexpected(JournalError::Invalid);
    found = std::pair{op.operation_id, op.consume_pool_id};
  }
  if (!found) return std::unexpected(JournalError::Unknown);
  return *found;
}

std::expected<std::optional<PreparedOutputRecovery>, JournalError>
AppOperations::owner_active_output_recovery(const Uuid& owner_token_id, const Uuid& pool_id,
                                            OperationKind kind, const Uuid& remote_id) const {
  auto checked = owner_read(owner_token_id);
  if (!checked) return std::unexpected(checked.error());
  const Journal& journal = *checked->second;
  for (const auto& op : journal.operations) {
    if (op.owner_token_id != owner_token_id || op.consume_pool_id != pool_id || op.kind != kind) {
      continue;
    }
    const RemoteBinding* remote = phase_remote(op.phase);
    if (remote == nullptr || primary_remote_id(*remote) != remote_id) continue;
    if (std::holds_alternative<PhaseActive>(op.phase)) {
      return phase_output_recovery(op.phase, op.kind, *rules_);
    }
    const auto* done = std::get_if<PhaseTerminal>(&op.phase);
    if (done == nullptr || done->outcome != TerminalOutcome::Completed) {
      return std::unexpected(JournalError::Stale);
    }
    if (!done->retained_output) return std::optional<PreparedOutputRecovery>{};
    auto copy = clone_secret_value(*done->retained_output);
    if (!copy) return std::unexpected(copy.error());
    return std::optional<PreparedOutputRecovery>{std::move(*copy)};
  }
  return std::unexpected(JournalError::Unknown);
}

std::expected<std::optional<std::optional<ConsumeAppAttribution>>, JournalError>
AppOperations::prepared_retrieval_child_attribution(const Uuid& owner_token_id, const Uuid& pool_id,
                                                    const Uuid& parent_operation_id) const {
  auto checked = owner_read(owner_token_id);
  if (!checked) return std::unexpected(checked.error());
  const Journal& journal = *checked->second;
  const OperationRecord* parent = views_owned(journal, owner_token_id, pool_id, parent_operation_id);
  if (parent == nullptr || parent->kind != OperationKind::LlmRun ||
      !std::holds_alternative<PhasePreparing>(parent->phase)) {
    return std::unexpected(JournalError::Unknown);
  }
  std::optional<std::optional<ConsumeAppAttribution>> answer;
  for (const auto& child_id : parent->child_operation_ids) {
    const OperationRecord* child = find_operation(journal, child_id);
    if (child == nullptr) return std::unexpected(JournalError::Unknown);
    if (child->parent_operation_id != parent_operation_id ||
        child->owner_token_id != owner_token_id || child->consume_pool_id != pool_id ||
        child->kind != OperationKind::Embedding) {
      return std::unexpected(JournalError::Invalid);
    }
    const PreparedOperation* prepared = phase_prepared_operation(child->phase);
    if (prepared == nullptr || std::holds_alternative<PhaseTerminal>(child->phase)) continue;
    auto attribution = prepared_attribution(*prepared, *rules_);
    if (answer && *answer != attribution) return std::unexpected(JournalError::Invalid);
    answer = std::move(attribution);
  }
  return answer;
}

std::expected<bool, JournalError> AppOperations::commit_preparation(
    const Uuid& operation_id, std::uint64_t preparation_epoch, std::string_view hub_idempotency_key,
    const PreparedOperation& prepared, std::uint64_t now_ms) {
  auto digest = effective_request_sha256(prepared, hub_idempotency_key, *rules_);
  if (!digest) return std::unexpected(digest.error());
  if (!validate_digest(*digest)) return std::unexpected(JournalError::Invalid);
  if (auto ok = validate_prepared(prepared, *rules_); !ok) return std::unexpected(ok.error());
  const auto attribution = prepared_attribution(prepared, *rules_);
  bool usable = false;
  auto committed = mutate([&](Journal& copy) -> std::expected<void, JournalError> {
    auto it = std::ranges::find(copy.operations, operation_id, &OperationRecord::operation_id);
    if (it == copy.operations.end()) return std::unexpected(JournalError::Unknown);
    OperationRecord& op = *it;
    const auto token = std::ranges::find(copy.tokens, op.owner_token_id, &TokenRecord::token_id);
    if (token == copy.tokens.end()) return std::unexpected(JournalError::Unknown);
    usable = token->revocation_epoch == 0 && authority(op.owner_token_id) == TokenStanding::Live;
    if (op.preparation_epoch != preparation_epoch ||
        !std::holds_alternative<PhasePreparing>(op.phase)) {
      return std::unexpected(JournalError::Stale);
    }
    if (op.kind != prepared_kind(prepared)) return std::unexpected(JournalError::Invalid);
    if (attribution && attribution->token_id != op.owner_token_id) {
      return std::unexpected(JournalError::Invalid);
    }
    auto stored = effective_request_sha256(prepared, op.hub_idempotency_key, *rules_);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != *digest) return std::unexpected(JournalError::Invalid);
    auto kept = clone_secret_value(prepared);
    if (!kept) return std::unexpected(kept.error());
    stamp_updated(op, now_ms);
    if (usable) {
      op.phase = PhasePrepared{{*digest, std::move(*kept)}};
    } else {
      op.phase = PhaseCancelPending{{*digest, std::move(*kept), std::nullopt, false}};
    }
    return {};
  });
  clear_reclaimable_preparing(operation_id);
  if (!committed) return std::unexpected(committed.error());
  return usable;
}

}  // namespace kelvo_agent::app_operations
