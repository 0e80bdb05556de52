#pragma once

// The ids and records the journal tests build their journals from: one node, one app token and
// one consume pool, and operations owned by them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agent/app_operations/app_operations.hpp"

namespace kelvo_test::journal_records {

inline kelvo_support::Uuid id(std::string_view text) { return *kelvo_support::Uuid::parse(text); }

inline const kelvo_support::Uuid kNode = id("00000000-0000-4000-8000-00000000000a");
inline const kelvo_support::Uuid kToken = id("00000000-0000-4000-8000-0000000000b1");
inline const kelvo_support::Uuid kPool = id("00000000-0000-4000-8000-0000000000c1");

inline std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// An operation of kToken on kNode in `phase`, with the hub key the journal expects of it.
inline kelvo_agent::app_operations::OperationRecord operation(
    std::string_view op_id, kelvo_agent::app_operations::OperationKind kind,
    kelvo_agent::app_operations::OperationPhase phase, std::uint64_t attempt,
    std::uint64_t created_at_ms, std::uint64_t updated_at_ms) {
  kelvo_agent::app_operations::OperationRecord op;
  op.operation_id = id(op_id);
  op.owner_token_id = kToken;
  op.requester_node_id = kNode;
  op.consume_pool_id = kPool;
  op.kind = kind;
  op.caller_intent_sha256 = digest_of('e');
  op.submission_attempt = attempt;
  op.created_at_ms = created_at_ms;
  op.updated_at_ms = updated_at_ms;
  op.phase = std::move(phase);
  op.hub_idempotency_key = kelvo_agent::app_operations::expected_hub_key(kToken, kind, op);
  return op;
}

}  // namespace kelvo_test::journal_records
