#include "agent/app_operations/app_operation_authority.hpp"

#include <algorithm>

#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_authority {

namespace {

using app_operation_persistence::PersistenceOutcome;
using app_operations::TokenStanding;

std::unexpected<std::string> authority_refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::unexpected<std::string> authority_refuse(JournalError error) {
  return std::unexpected(std::string(app_operations::journal_error_code(error)));
}

JournalError closed_kind(PersistenceOutcome outcome) {
  switch (outcome) {
    case PersistenceOutcome::TooLarge:
      return JournalError::Full;
    case PersistenceOutcome::Unavailable:
      return JournalError::Unwritable;
    case PersistenceOutcome::Uncertain:
      return JournalError::CommitUncertain;
    case PersistenceOutcome::Rejected:
    case PersistenceOutcome::Written:
      break;
  }
  return JournalError::Unavailable;
}

bool holds(const std::vector<Uuid>& ids, const Uuid& id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

std::unique_ptr<AppOperationAuthority> AppOperationAuthority::load(
    const Uuid& node_id,
    std::shared_ptr<app_operation_persistence::OperationPersistence> persistence,
    std::shared_ptr<const app_operations::PreparedRequestRules> rules, AppRegistry& registry) {
  std::expected<std::shared_ptr<AppOperations>, JournalError> operations =
      std::unexpected(JournalError::Unavailable);
  std::optional<std::string> cause;
  auto stored = persistence->load_existing();
  if (!stored) {
    operations = std::unexpected(closed_kind(stored.error()));
    cause = persistence->load_refusal();
    if (cause->empty())
      *cause = persistence->journal_location() + ": the journal could not be opened";
  } else if (!stored->has_value()) {
    operations = std::make_shared<AppOperations>(persistence, node_id, rules, std::nullopt);
  } else {
    std::string why;
    auto decoded = app_operations::decode_journal(**stored, node_id, *rules, &why);
    kelvo_support::wipe_string(**stored);
    if (decoded) {
      operations =
          std::make_shared<AppOperations>(persistence, node_id, rules, std::move(*decoded));
    } else {
      cause = persistence->journal_location() + ": " + why;
    }
  }
  std::unique_ptr<AppOperationAuthority> authority(
      new AppOperationAuthority(std::move(persistence), std::move(operations), std::move(cause)));
  (void)authority->synchronize_registry(registry);
  return authority;
}

std::expected<std::shared_ptr<AppOperations>, JournalError> AppOperationAuthority::operations()
    const {
  return operations_;
}

std::optional<app_operations::JournalClosing> AppOperationAuthority::closing() const {
  if (!operations_) {
    return app_operations::JournalClosing{
        operations_.error(),
        closed_cause_.value_or(persistence_->journal_location() + ": the journal is closed")};
  }
  return (*operations_)->closing();
}

std::optional<std::string> AppOperationAuthority::closed_cause() const {
  auto closed = closing();
  if (!closed) return std::nullopt;
  return std::move(closed->cause);
}

std::expected<void, std::string> AppOperationAuthority::synchronize_registry(
    AppRegistry& registry) {
  // App calls go on under the records as they stand while a pass waits for the journal's writer:
  // only a pass that fails puts the authority out of step.
  const auto failed = [this](auto code) {
    sync_.store(Sync::Failed);
    return authority_refuse(code);
  };
  if (!operations_) return failed(operations_.error());
  auto snapshot = registry.token_snapshot();
  if (!snapshot) return failed("app_state_unavailable");
  std::vector<Uuid> kept;
  for (const auto& id : snapshot->live) {
    const TokenStanding standing = (*operations_)->authority(id);
    if (standing == TokenStanding::Live) kept.push_back(id);
    if (standing == TokenStanding::JournalFailed) return failed(JournalError::Unavailable);
  }
  if (auto tracked = (*operations_)->track_tokens(kept); !tracked) {
    if (tracked.error() == JournalError::WriterBusy) return authority_refuse(tracked.error());
    return failed(tracked.error());
  }
  sync_.store(Sync::InStep);
  return {};
}

std::expected<void, std::string> AppOperationAuthority::authorize(
    AppRegistry& registry, const Uuid& token_id, std::optional<std::string_view> scope) {
  switch (sync_.load()) {
    case Sync::InStep:
      break;
    case Sync::Due:
      // The pass that puts the journal in step is still to come: ask again soon.
      return authority_refuse(JournalError::WriterBusy);
    case Sync::Failed:
      return authority_refuse(JournalError::Unavailable);
  }
  if (!operations_) return authority_refuse(operations_.error());
  const auto journal_standing = [&]() -> std::expected<void, std::string> {
    switch ((*operations_)->authority(token_id)) {
      case TokenStanding::Revoked:
        return authority_refuse(JournalError::TokenRevoked);
      case TokenStanding::JournalFailed:
        return authority_refuse(JournalError::Unavailable);
      case TokenStanding::Live:
        break;
    }
    return {};
  };
  if (auto ok = journal_standing(); !ok) return ok;
  const RegistryTokenState state = registry.token_state(token_id);
  if (std::holds_alternative<RegistryUnavailable>(state))
    return authority_refuse("app_state_unavailable");
  const auto* active = std::get_if<RegistryActive>(&state);
  if (active == nullptr) return authority_refuse(JournalError::TokenRevoked);
  if (scope && std::ranges::find(active->scopes, *scope) == active->scopes.end()) {
    return authority_refuse("app_scope_missing");
  }
  return journal_standing();
}

std::expected<RevocationReceipt, std::string> AppOperationAuthority::revoke(AppRegistry& registry,
                                                                            const Uuid& token_id,
                                                                            std::uint64_t now_ms) {
  if (!operations_) return authority_refuse(operations_.error());
  AppOperations& journal = **operations_;
  const RegistryTokenState state = registry.token_state(token_id);
  if (std::holds_alternative<RegistryUnavailable>(state))
    return authority_refuse("app_state_unavailable");
  if (std::holds_alternative<RegistryAbsent>(state)) {
    auto snapshot = registry.token_snapshot();
    if (!snapshot) return authority_refuse("app_state_unavailable");
    if (!holds(snapshot->live, token_id) && !holds(snapshot->asked, token_id) &&
        journal.authority(token_id) != TokenStanding::Revoked) {
      return authority_refuse("app_token_unknown");
    }
  }
  auto work = journal.revoke_token(token_id, now_ms);
  if (!work) return authority_refuse(work.error());
  RevocationReceipt receipt{std::move(*work), std::nullopt};
  auto revoked = registry.revoke(token_id);
  if (revoked) {
    receipt.app_name = std::move(*revoked);
  } else if (revoked.error() != "app_token_unknown") {
    return authority_refuse("app_revocation_pending");
  }
  auto dead = registry_confirms_dead(registry, token_id);
  if (!dead || !*dead) return authority_refuse("app_revocation_pending");
  if (!journal.confirm_registry_revoked(token_id))
    return authority_refuse("app_revocation_pending");
  return receipt;
}

std::expected<bool, std::string> registry_confirms_dead(AppRegistry& registry,
                                                        const Uuid& token_id) {
  const RegistryTokenState state = registry.token_state(token_id);
  if (std::holds_alternative<RegistryRevoked>(state)) return true;
  if (std::holds_alternative<RegistryActive>(state)) return false;
  if (std::holds_alternative<RegistryUnavailable>(state))
    return authority_refuse("app_revocation_pending");
  auto snapshot = registry.token_snapshot();
  if (!snapshot) return authority_refuse("app_revocation_pending");
  return !holds(snapshot->live, token_id) && !holds(snapshot->asked, token_id);
}

}  // namespace kelvo_agent::app_operation_authority
