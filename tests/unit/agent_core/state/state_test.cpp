#include "agent_core/state/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_agent_core::state {
namespace {

const Uuid kNode = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kSession = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid kAssignment = Uuid::parse("33333333-3333-4333-8333-333333333333").value();
const Uuid kToken = Uuid::parse("44444444-4444-4444-8444-444444444444").value();

const event::GrantAccepted kGrant{kAssignment, kToken, 7};
const Holding kHolding{kNode, kSession, {kAssignment, kToken, 7}};

// Drives a fresh machine through events that must all be accepted.
AgentMachine machine_after(const std::vector<AgentEvent>& events) {
  AgentMachine machine;
  for (const auto& e : events) EXPECT_TRUE(machine.apply(e).has_value());
  return machine;
}

const std::vector<AgentEvent> kToFresh{};
const std::vector<AgentEvent> kToReady{event::Started{kNode}};
const std::vector<AgentEvent> kToSession{event::Started{kNode}, event::SessionOpened{kSession}};
const std::vector<AgentEvent> kToGranted{event::Started{kNode}, event::SessionOpened{kSession},
                                         kGrant};
const std::vector<AgentEvent> kToAcknowledged{event::Started{kNode}, event::SessionOpened{kSession},
                                              kGrant, event::Acknowledged{}};
const std::vector<AgentEvent> kToExecuting{event::Started{kNode}, event::SessionOpened{kSession},
                                           kGrant, event::Acknowledged{},
                                           event::ExecutionStarted{}};
const std::vector<AgentEvent> kToResultReady{
    event::Started{kNode}, event::SessionOpened{kSession}, kGrant,
    event::Acknowledged{}, event::ExecutionStarted{},      event::ResultReady{}};

TEST(AgentMachine, TransitionTable) {
  struct Case {
    std::string name;
    const std::vector<AgentEvent>& before;
    AgentEvent event;
    std::expected<AgentState, TransitionError> after;
  };
  const auto refused = std::unexpected(TransitionError::InvalidTransition);
  const Case cases[] = {
      {"start", kToFresh, event::Started{kNode}, Ready{kNode}},
      {"start twice", kToReady, event::Started{kNode}, refused},
      {"session before start", kToFresh, event::SessionOpened{kSession}, refused},
      {"session", kToReady, event::SessionOpened{kSession}, InSession{kNode, kSession}},
      {"grant", kToSession, kGrant, Granted{kHolding}},
      {"grant with epoch 0", kToSession, event::GrantAccepted{kAssignment, kToken, 0},
       std::unexpected(TransitionError::InvalidFence)},
      {"grant with epoch 0 outside a session", kToReady,
       event::GrantAccepted{kAssignment, kToken, 0}, refused},
      {"second grant while holding one", kToGranted, kGrant, refused},
      {"acknowledge", kToGranted, event::Acknowledged{}, Acknowledged{kHolding}},
      {"execute before acknowledging", kToGranted, event::ExecutionStarted{}, refused},
      {"execute", kToAcknowledged, event::ExecutionStarted{}, Executing{kHolding}},
      {"result accepted before it is stored", kToExecuting, event::ResultAccepted{}, refused},
      {"result stored", kToExecuting, event::ResultReady{}, ResultReady{kHolding}},
      {"result accepted", kToResultReady, event::ResultAccepted{}, InSession{kNode, kSession}},
      {"release without an assignment", kToSession, event::AssignmentReleased{}, refused},
      {"release granted", kToGranted, event::AssignmentReleased{}, InSession{kNode, kSession}},
      {"release acknowledged", kToAcknowledged, event::AssignmentReleased{},
       InSession{kNode, kSession}},
      {"release executing", kToExecuting, event::AssignmentReleased{}, InSession{kNode, kSession}},
      {"release stored result", kToResultReady, event::AssignmentReleased{},
       InSession{kNode, kSession}},
      {"session lost without one", kToReady, event::SessionLost{}, refused},
      {"session lost in session", kToSession, event::SessionLost{}, Ready{kNode}},
      {"session lost with a result", kToResultReady, event::SessionLost{}, Ready{kNode}},
      {"stop fresh", kToFresh, event::Stopped{}, Stopped{std::nullopt}},
      {"stop executing", kToExecuting, event::Stopped{}, Stopped{kNode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentMachine machine = machine_after(c.before);
    const AgentState before = machine.state();
    auto result = machine.apply(c.event);
    if (c.after) {
      ASSERT_TRUE(result.has_value()) << debug_name(result.error());
      EXPECT_EQ(result->get(), *c.after);
      EXPECT_EQ(machine.state(), *c.after);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.after.error());
      EXPECT_EQ(machine.state(), before);  // a refusal changes nothing
    }
  }
}

TEST(AgentMachine, StoppedRefusesEverything) {
  const AgentEvent events[] = {
      event::Started{kNode},   event::SessionOpened{kSession}, kGrant,
      event::Acknowledged{},   event::ExecutionStarted{},      event::ResultReady{},
      event::ResultAccepted{}, event::AssignmentReleased{},    event::SessionLost{},
      event::Stopped{}};
  for (const auto& e : events) {
    AgentMachine machine = machine_after({event::Started{kNode}, event::Stopped{}});
    auto result = machine.apply(e);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TransitionError::InvalidTransition);
    EXPECT_EQ(machine.state(), AgentState(Stopped{kNode}));
  }
}

TEST(AgentMachine, TwoAssignmentsInOneSession) {
  const event::GrantAccepted second{kToken, kAssignment, 8};
  AgentMachine machine = machine_after(
      {event::Started{kNode}, event::SessionOpened{kSession}, kGrant, event::Acknowledged{},
       event::ExecutionStarted{}, event::ResultReady{}, event::ResultAccepted{}, second,
       event::Acknowledged{}, event::ExecutionStarted{}, event::ResultReady{}});
  EXPECT_EQ(machine.state(), AgentState(ResultReady{{kNode, kSession, {kToken, kAssignment, 8}}}));
  EXPECT_EQ(message(TransitionError::InvalidFence), "fence epoch must be positive");
  EXPECT_EQ(message(TransitionError::InvalidTransition),
            "agent event is not valid from the current state");
}

}  // namespace
}  // namespace kelvo_agent_core::state
