#pragma once

// Whether the hub's record under an operation's idempotency key is exactly the request this node
// prepared, and the binding the journal records for it. Pure: no I/O, no journal access. A
// record made from any other request under the same key is never adopted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/app_operations/app_operations.hpp"
#include "agent_core/protocol/consumer_records.hpp"

namespace kelvo_agent::app_operation_resolution {

using app_operations::PreparedOperation;
using app_operations::PreparedRequestRules;
using app_operations::RemoteBinding;
using kelvo_agent_core::protocol::ConsumeOperationJobState;
using kelvo_agent_core::protocol::ConsumeOperationResolveResponse;
using kelvo_agent_core::protocol::ConsumeOperationTaskType;
using kelvo_agent_core::protocol::ConsumeOperationTaskTypeBasis;

enum class Refusal : std::uint8_t { AnswerInvalid, PreparedInvalid, Mismatch };

// A language-model run or an embedding, with the hub's job state now.
struct BoundRun {
  RemoteBinding binding;
  ConsumeOperationJobState job_state = ConsumeOperationJobState::Queued;
};
// A job group, with whether its cancel was requested already.
struct BoundGroup {
  RemoteBinding binding;
  bool cancel_requested = false;
};
struct NotFound {};

using Resolution = std::variant<BoundRun, BoundGroup, NotFound, Refusal>;

Resolution bind_resolution(const PreparedOperation& prepared,
                           const ConsumeOperationResolveResponse& answer,
                           const PreparedRequestRules& rules);

// The task type and basis a prepared chat expects of the hub: both absent or both one hub word;
// anything else is a prepared request the hub could not have made.
using TaskPair = std::pair<std::optional<ConsumeOperationTaskType>,
                           std::optional<ConsumeOperationTaskTypeBasis>>;
std::expected<TaskPair, Refusal> expected_task_pair(std::optional<std::string_view> task_type,
                                                    std::optional<std::string_view> basis);

// The hub's word for the journal's kind.
kelvo_agent_core::protocol::ConsumeOperationKind hub_kind(app_operations::OperationKind kind);

}  // namespace kelvo_agent::app_operation_resolution
