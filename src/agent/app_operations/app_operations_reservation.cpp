// How an app's request enters the journal: a new operation in "preparing", the replay of an
// identical earlier request, or the takeover of a preparation nobody carries on any more.

#include <algorithm>
#include <limits>
#include <map>

#include "agent/app_operations/app_operations_owner.hpp"

namespace kelvo_agent::app_operations {

namespace {

constexpr std::string_view kCallerKeyDomain{"kelvo.app-operation-caller-key/1\0", 33};
constexpr std::size_t kReserveMaxChildren = 31;

bool caller_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool valid_caller_key(std::string_view key) {
  return key.size() >= 16 && key.size() <= 128 && std::ranges::all_of(key, caller_key_char);
}

// Every child of a family that is over may leave with it.
bool replaceable_family(const Journal& journal, const OperationRecord& root) {
  return std::ranges::all_of(root.child_operation_ids, [&](const Uuid& id) {
    const OperationRecord* child = find_operation(journal, id);
    return child != nullptr && std::holds_alternative<PhaseTerminal>(child->phase);
  });
}

JournalError standing_refusal(TokenStanding standing) {
  return standing == TokenStanding::Revoked ? JournalError::TokenRevoked
                                            : JournalError::Unavailable;
}

}  // namespace

bool given_up(const OperationRecord& record) {
  const auto* terminal = std::get_if<PhaseTerminal>(&record.phase);
  return terminal != nullptr && terminal->outcome == TerminalOutcome::Refused &&
         !terminal->remote && terminal->refusal_code == kUnresolvedCode;
}

void purge_settled_operations(Journal& journal, std::uint64_t now_ms) {
  // A family (an operation without parent and its children) leaves only as a whole, so no
  // record is left naming one that is gone. Families whose caller keys are still kept against
  // conflicts go last: a replay of a key that left reaches the hub under the same hub key, which
  // answers it as the run it already holds.
  struct Family {
    bool kept = false;
    std::uint64_t latest_ms = 0;
    std::vector<Uuid> members;
  };
  std::multimap<std::pair<bool, std::uint64_t>, Family> eligible;
  for (const auto& root : journal.operations) {
    if (root.parent_operation_id) continue;
    Family family{false, 0, {root.operation_id}};
    for (const auto& child : root.child_operation_ids) family.members.push_back(child);
    bool settled = true;
    for (const auto& id : family.members) {
      const OperationRecord* op = find_operation(journal, id);
      if (op == nullptr || !std::holds_alternative<PhaseTerminal>(op->phase)) {
        settled = false;
        break;
      }
      if (op->caller_key_sha256 &&
          now_ms - std::min(now_ms, op->updated_at_ms) < kCallerKeyRetentionMs) {
        family.kept = true;
      }
      family.latest_ms = std::max(family.latest_ms, op->updated_at_ms);
    }
    if (settled) eligible.emplace(std::pair{family.kept, family.latest_ms}, std::move(family));
  }
  for (auto& [_, family] : eligible) {
    if (journal.operations.size() < kMaxOperations) break;
    std::erase_if(journal.operations, [&](const OperationRecord& op) {
      return std::ranges::find(family.members, op.operation_id) != family.members.end();
    });
  }
}

std::expected<Reservation, JournalError> AppOperations::reserve_intent(
    const OperationIntent& intent) {
  if (!validate_digest(intent.caller_intent_sha256)) return std::unexpected(JournalError::Invalid);
  std::optional<std::string> caller_key_sha;
  if (intent.caller_key) {
    if (!valid_caller_key(*intent.caller_key)) return std::unexpected(JournalError::Invalid);
    caller_key_sha = sha256_parts(kCallerKeyDomain, *intent.caller_key);
  }
  if (const auto standing = authority(intent.owner_token_id); standing != TokenStanding::Live) {
    return std::unexpected(standing_refusal(standing));
  }

  Uuid reserved_id;
  std::string hub_key;
  bool replay = false;
  auto committed = mutate([&](Journal& journal) -> std::expected<void, JournalError> {
    const auto token =
        std::ranges::find(journal.tokens, intent.owner_token_id, &TokenRecord::token_id);
    if (token == journal.tokens.end()) return std::unexpected(JournalError::Unknown);
    if (token->revocation_epoch != 0) return std::unexpected(JournalError::TokenRevoked);
    replay = false;
    if (caller_key_sha) {
      for (const auto& op : journal.operations) {
        if (op.owner_token_id != intent.owner_token_id || op.kind != intent.kind ||
            op.caller_key_sha256 != caller_key_sha) {
          continue;
        }
        // What the journal gave up on never reached the hub: the caller's retry starts it anew
        // under the same hub key instead of reading the old end back, in the pool it asks for.
        const bool replaced =
            given_up(op) && !op.parent_operation_id && replaceable_family(journal, op);
        if (op.consume_pool_id != intent.consume_pool_id && !replaced) {
          return std::unexpected(JournalError::Unknown);
        }
        if (op.caller_intent_sha256 != intent.caller_intent_sha256 ||
            op.parent_operation_id != intent.parent_operation_id) {
          return std::unexpected(JournalError::IdempotencyConflict);
        }
        if (replaced) {
          const Uuid old_id = op.operation_id;
          const std::vector<Uuid> children = op.child_operation_ids;
          std::erase_if(journal.operations, [&](const OperationRecord& other) {
            return other.operation_id == old_id ||
                   std::ranges::find(children, other.operation_id) != children.end();
          });
          break;
        }
        replay = true;
        reserved_id = op.operation_id;
        return {};
      }
    }
    if (journal.operations.size() >= kMaxOperations)
      purge_settled_operations(journal, intent.now_ms);
    if (journal.operations.size() >= kMaxOperations) return std::unexpected(JournalError::Full);
    if (intent.parent_operation_id) {
      const OperationRecord* parent = find_operation(journal, *intent.parent_operation_id);
      if (parent == nullptr) return std::unexpected(JournalError::Unknown);
      if (parent->owner_token_id != intent.owner_token_id ||
          parent->consume_pool_id != intent.consume_pool_id ||
          parent->kind != OperationKind::LlmRun ||
          !std::holds_alternative<PhasePreparing>(parent->phase)) {
        return std::unexpected(JournalError::Invalid);
      }
      if (parent->child_operation_ids.size() > kReserveMaxChildren) {
        return std::unexpected(JournalError::Full);
      }
    }
    OperationRecord record;
    record.operation_id = Uuid::generate_v4();
    record.owner_token_id = intent.owner_token_id;
    record.requester_node_id = journal.node_id;
    record.consume_pool_id = intent.consume_pool_id;
    record.kind = intent.kind;
    record.parent_operation_id = intent.parent_operation_id;
    record.caller_key_sha256 = caller_key_sha;
    record.caller_intent_sha256 = intent.caller_intent_sha256;
    record.preparation_epoch = 1;
    record.submission_attempt = 0;
    record.created_at_ms = intent.now_ms;
    record.updated_at_ms = intent.now_ms;
    record.phase = PhasePreparing{};
    record.hub_idempotency_key = expected_hub_key(intent.owner_token_id, intent.kind, record);
    reserved_id = record.operation_id;
    hub_key = record.hub_idempotency_key;
    journal.operations.push_back(std::move(record));
    if (intent.parent_operation_id) {
      find_operation(journal, *intent.parent_operation_id)
          ->child_operation_ids.push_back(reserved_id);
    }
    return {};
  });
  if (!committed) return std::unexpected(committed.error());

  // A revocation may have entered between the first check and the commit.
  if (const auto standing = authority(intent.owner_token_id); standing != TokenStanding::Live) {
    if (!replay) {
      (void)request_cancel(intent.owner_token_id, intent.consume_pool_id, reserved_id,
                           intent.now_ms);
    }
    return std::unexpected(standing_refusal(standing));
  }
  if (!replay) return NewReservation{std::move(hub_key), reserved_id, 1};

  bool reclaim = false;
  OperationView existing;
  {
    const std::shared_lock read(published_lock_);
    if (poisoned_.load() || published_.unavailable)
      return std::unexpected(JournalError::Unavailable);
    if (!published_.journal) return std::unexpected(JournalError::Unknown);
    const auto& ops = published_.journal->operations;
    const auto it = std::ranges::find(ops, reserved_id, &OperationRecord::operation_id);
    if (it == ops.end()) return std::unexpected(JournalError::Unknown);
    reclaim = published_.reclaimable_preparing.contains(reserved_id) &&
              std::holds_alternative<PhasePreparing>(it->phase);
    existing = view(*it);
  }
  if (reclaim) return reclaim_preparation(reserved_id, intent.now_ms);
  return ExistingReservation{existing};
}

std::expected<Reservation, JournalError> AppOperations::reclaim_preparation(
    const Uuid& operation_id, std::uint64_t now_ms) {
  {
    const std::shared_lock read(published_lock_);
    if (poisoned_.load()) return std::unexpected(JournalError::Unavailable);
    if (!published_.reclaimable_preparing.contains(operation_id)) {
      return std::unexpected(JournalError::Busy);
    }
  }
  NewReservation taken;
  auto committed = mutate(
      [&](Journal& journal) -> std::expected<void, JournalError> {
        OperationRecord* op = find_operation(journal, operation_id);
        if (op == nullptr) return std::unexpected(JournalError::Unknown);
        if (!std::holds_alternative<PhasePreparing>(op->phase)) {
          return std::unexpected(JournalError::Stale);
        }
        if (op->preparation_epoch == std::numeric_limits<std::uint64_t>::max()) {
          return std::unexpected(JournalError::Full);
        }
        ++op->preparation_epoch;
        stamp_updated(*op, now_ms);
        taken = NewReservation{op->hub_idempotency_key, operation_id, op->preparation_epoch};
        return {};
      },
      false);
  if (!committed) return std::unexpected(committed.error());
  {
    const std::unique_lock write(published_lock_);
    if (poisoned_.load()) return std::unexpected(JournalError::Unavailable);
    published_.reclaimable_preparing.erase(operation_id);
  }
  return taken;
}

void AppOperations::restore_reclaimable_preparing(const Uuid& operation_id,
                                                  std::optional<std::uint64_t> epoch) {
  const std::unique_lock write(published_lock_);
  if (poisoned_.load() || published_.unavailable || !published_.journal) return;
  const auto& ops = published_.journal->operations;
  const auto it = std::ranges::find(ops, operation_id, &OperationRecord::operation_id);
  if (it != ops.end() && std::holds_alternative<PhasePreparing>(it->phase) &&
      (!epoch || it->preparation_epoch == *epoch)) {
    published_.reclaimable_preparing.insert(operation_id);
  }
}

}  // namespace kelvo_agent::app_operations
