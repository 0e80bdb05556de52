#include "agent_core/state/state.hpp"

#include <type_traits>

namespace kelvo_agent_core::state {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using Outcome = std::expected<AgentState, TransitionError>;
const Outcome kRefused = std::unexpected(TransitionError::InvalidTransition);

template <class S>
constexpr bool kHolds = std::is_base_of_v<Holding, S>;

std::optional<Uuid> node_of(const AgentState& state) {
  return std::visit(
      [](const auto& s) -> std::optional<Uuid> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Fresh>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, Stopped>) {
          return s.node_id;
        } else {
          return s.node_id;
        }
      },
      state);
}

// The next state for one event, as the transition table gives it.
Outcome next(const AgentState& state, const AgentEvent& event) {
  if (std::holds_alternative<Stopped>(state)) return kRefused;
  return std::visit(
      Overloaded{
          [&](const event::Started& e) -> Outcome {
            if (std::holds_alternative<Fresh>(state)) return Ready{e.node_id};
            return kRefused;
          },
          [&](const event::SessionOpened& e) -> Outcome {
            if (const auto* s = std::get_if<Ready>(&state)) return InSession{s->node_id, e.session_id};
            return kRefused;
          },
          [&](const event::GrantAccepted& e) -> Outcome {
            const auto* s = std::get_if<InSession>(&state);
            if (s == nullptr) return kRefused;
            if (e.fence_epoch == 0) return std::unexpected(TransitionError::InvalidFence);
            return Granted{{s->node_id, s->session_id, {e.assignment_id, e.fence_token, e.fence_epoch}}};
          },
          [&](const event::Acknowledged&) -> Outcome {
            if (const auto* s = std::get_if<Granted>(&state)) return state::Acknowledged{*s};
            return kRefused;
          },
          [&](const event::ExecutionStarted&) -> Outcome {
            if (const auto* s = std::get_if<state::Acknowledged>(&state)) return Executing{*s};
            return kRefused;
          },
          [&](const event::ResultReady&) -> Outcome {
            if (const auto* s = std::get_if<Executing>(&state)) return state::ResultReady{*s};
            return kRefused;
          },
          [&](const event::ResultAccepted&) -> Outcome {
            if (const auto* s = std::get_if<state::ResultReady>(&state)) {
              return InSession{s->node_id, s->session_id};
            }
            return kRefused;
          },
          [&](const event::AssignmentReleased&) -> Outcome {
            return std::visit(
                [](const auto& s) -> Outcome {
                  if constexpr (kHolds<std::decay_t<decltype(s)>>) {
                    return InSession{s.node_id, s.session_id};
                  } else {
                    return kRefused;
                  }
                },
                state);
          },
          [&](const event::SessionLost&) -> Outcome {
            return std::visit(
                [](const auto& s) -> Outcome {
                  using S = std::decay_t<decltype(s)>;
                  if constexpr (kHolds<S> || std::is_same_v<S, InSession>) {
                    return Ready{s.node_id};
                  } else {
                    return kRefused;
                  }
                },
                state);
          },
          [&](const event::Stopped&) -> Outcome { return Stopped{node_of(state)}; },
      },
      event);
}

}  // namespace

std::string_view message(TransitionError error) {
  return error == TransitionError::InvalidFence ? "fence epoch must be positive"
                                                : "agent event is not valid from the current state";
}

std::string_view debug_name(TransitionError error) {
  return error == TransitionError::InvalidFence ? "InvalidFence" : "InvalidTransition";
}

std::expected<std::reference_wrapper<const AgentState>, TransitionError> AgentMachine::apply(
    const AgentEvent& event) {
  auto outcome = next(state_, event);
  if (!outcome) return std::unexpected(outcome.error());
  state_ = *outcome;
  return std::cref(state_);
}

}  // namespace kelvo_agent_core::state
