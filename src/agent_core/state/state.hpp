#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "support/uuid.hpp"

// Where a node stands between start-up, its hub session and the one assignment it may hold.
namespace kelvo_agent_core::state {

using kelvo_support::Uuid;

struct Assignment {
  Uuid assignment_id;
  Uuid fence_token;
  std::uint64_t fence_epoch = 0;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
};
struct Ready {
  Uuid node_id;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct InSession {
  Uuid node_id;
  Uuid session_id;
  friend bool operator==(const InSession&, const InSession&) = default;
};
// The four assignment states carry the same fields.
struct Holding {
  Uuid node_id;
  Uuid session_id;
  Assignment assignment;
  friend bool operator==(const Holding&, const Holding&) = default;
};
struct Granted : Holding {};
struct Acknowledged : Holding {};
struct Executing : Holding {};
struct ResultReady : Holding {};
struct Stopped {
  std::optional<Uuid> node_id;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

using AgentState = std::variant<Fresh, Ready, InSession, Granted, Acknowledged, Executing,
                                ResultReady, Stopped>;

namespace event {
struct Started {
  Uuid node_id;
};
struct SessionOpened {
  Uuid session_id;
};
struct GrantAccepted {
  Uuid assignment_id;
  Uuid fence_token;
  std::uint64_t fence_epoch = 0;
};
struct Acknowledged {};
struct ExecutionStarted {};
struct ResultReady {};
struct ResultAccepted {};
struct AssignmentReleased {};
struct SessionLost {};
struct Stopped {};
}  // namespace event

using AgentEvent =
    std::variant<event::Started, event::SessionOpened, event::GrantAccepted, event::Acknowledged,
                 event::ExecutionStarted, event::ResultReady, event::ResultAccepted,
                 event::AssignmentReleased, event::SessionLost, event::Stopped>;

enum class TransitionError { InvalidTransition, InvalidFence };

std::string_view message(TransitionError error);
std::string_view debug_name(TransitionError error);

// Pure and allocation-free; a refused event leaves the state as it was.
class AgentMachine {
 public:
  const AgentState& state() const { return state_; }
  std::expected<std::reference_wrapper<const AgentState>, TransitionError> apply(
      const AgentEvent& event);

 private:
  AgentState state_{Fresh{}};
};

}  // namespace kelvo_agent_core::state
