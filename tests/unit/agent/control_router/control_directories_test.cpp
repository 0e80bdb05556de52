#include "agent/control/control_directories.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;
using namespace std::chrono_literals;

Uuid id(char digit) { return *Uuid::parse(std::string(8, digit) + "-1111-4111-8111-111111111111"); }

const Uuid kOwn = id('5');

// A state whose monotonic clock the test moves.
struct DirectoriesFixture {
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<ControlState> state;

  explicit DirectoriesFixture(Membership membership = Membership::Home) {
    ControlStateOptions options;
    options.node_id = kOwn;
    options.membership = membership;
    options.clock.monotonic = [this] { return now; };
    state = ControlState::create(std::move(options));
  }
};

protocol::AgentDirectoryEntry agent(const Uuid& node, std::string handle) {
  return {.node_id = node, .handles = {std::move(handle)}, .named_at = "2026-01-01T00:00:00Z"};
}

TEST(ControlDirectories, TheaterDestinationsAreSingleOtherNodesWhileTheDirectoryIsFresh) {
  DirectoriesFixture f;
  EXPECT_TRUE(f.state->theater_destinations().empty()) << "no directory yet";
  // Out of order; node 2 listed twice; this node listed once.
  const std::vector<protocol::AgentDirectoryEntry> directory{
      agent(id('9'), "nine"), agent(id('2'), "two-a"), agent(kOwn, "own"),
      agent(id('3'), "three"), agent(id('2'), "two-b")};
  f.state->set_agent_directory(directory);
  EXPECT_EQ(f.state->agent_directory(), directory) << "kept in the order received";

  struct Case {
    std::chrono::nanoseconds after;
    std::vector<Uuid> destinations;
  };
  const Case cases[] = {
      {0s, {id('3'), id('9')}},
      {90s, {id('3'), id('9')}},
      {90s + 1ns, {}},
  };
  const auto stored_at = f.now;
  for (const auto& c : cases) {
    f.now = stored_at + c.after;
    EXPECT_EQ(f.state->theater_destinations(), c.destinations) << c.after.count();
  }
  // Only a new directory refreshes the cache, and it replaces the old one wholesale.
  f.state->set_agent_directory({agent(id('4'), "four")});
  EXPECT_EQ(f.state->theater_destinations(), std::vector<Uuid>{id('4')});
  EXPECT_EQ(f.state->agent_directory().size(), 1u);

  for (const auto membership : {Membership::Guest, Membership::Worker}) {
    DirectoriesFixture other(membership);
    other.state->set_agent_directory(directory);
    EXPECT_TRUE(other.state->theater_destinations().empty());
  }
}

TEST(ControlDirectories, ListsAreReplacedWholeAndBotsFoundFirstInListOrder) {
  DirectoriesFixture f;
  const auto bot = [](const Uuid& bot_id, std::string name) {
    return protocol::BotDefinition{.bot_id = bot_id, .name = std::move(name)};
  };
  f.state->set_bots({bot(id('1'), "first"), bot(id('2'), "other"), bot(id('1'), "second")});
  EXPECT_EQ(f.state->bot(id('1'))->name, "first");
  EXPECT_EQ(f.state->bot(id('2'))->name, "other");
  EXPECT_FALSE(f.state->bot(id('3')));
  f.state->set_bots({});
  EXPECT_FALSE(f.state->bot(id('1'))) << "an empty list clears the bots";

  protocol::ToolDirectoryEntry tool;
  tool.router_name = "search";
  f.state->set_tool_directory({tool, tool});
  f.state->set_tool_directory({tool});
  EXPECT_EQ(f.state->tool_directory(), std::vector<protocol::ToolDirectoryEntry>{tool});
}

TEST(ControlDirectories, StatusRendersThePoolEngineModelsInListOrder) {
  DirectoriesFixture f;
  const auto models = kelvo_support::json::read<std::vector<protocol::NodeEngineModels>>(
      R"([{"nodeId":"99999999-1111-4111-8111-111111111111","offeredAt":"2026-02-03T04:05:06Z",)"
      R"("models":[{"engine":"ollama","key":"llama3:8b","sizeBytes":4661224676,"extra":1}]},)"
      R"({"nodeId":"22222222-1111-4111-8111-111111111111","offeredAt":"later","models":[]}])");
  ASSERT_TRUE(models) << models.error().to_string();
  f.state->set_pool_engine_models(*models);
  StopSignal stop;
  const auto reply = answer("/nonexistent/policy.json",
                            std::string(R"({"schemaVersion":"kelvo.agent-control/1","verb":"status"})"
                                        "\n"),
                            *f.state, stop);
  EXPECT_EQ(reply.at("poolEngineModels"),
            bj::parse(R"([{"nodeId":"99999999-1111-4111-8111-111111111111",)"
                      R"("offeredAt":"2026-02-03T04:05:06Z","models":[{"engine":"ollama",)"
                      R"("key":"llama3:8b","inferenceLocation":"unverified",)"
                      R"("sizeBytes":4661224676}]},{"nodeId":"22222222-1111-4111-8111-111111111111",)"
                      R"("offeredAt":"later","models":[]}])"));
}

TEST(ControlRequestQueues, EachHoldsThirtyTwoAndRefusesTheNextWithoutAWake) {
  struct Queue {
    const char* name;
    std::function<bool(ControlState&, int)> put;
    std::function<std::size_t(const ControlState&)> size;
    std::function<bool(const ControlState&)> first_is_zero;
  };
  const auto body = [](int n) { return bj::object{{"n", n}}; };
  const Queue queues[] = {
      {"message sends",
       [](ControlState& s, int n) {
         return s.queue_message_send(PendingSend{.text = std::to_string(n)});
       },
       [](const ControlState& s) { return s.pending_message_sends().size(); },
       [](const ControlState& s) { return s.pending_message_sends().front().text == "0"; }},
      {"tool calls", [&](ControlState& s, int n) { return s.queue_tool_call({body(n)}); },
       [](const ControlState& s) { return s.pending_tool_calls().size(); },
       [&](const ControlState& s) { return s.pending_tool_calls().front().body == body(0); }},
      {"tool results", [&](ControlState& s, int n) { return s.queue_tool_result({body(n)}); },
       [](const ControlState& s) { return s.pending_tool_results().size(); },
       [&](const ControlState& s) { return s.pending_tool_results().front().body == body(0); }},
  };
  for (const auto& q : queues) {
    SCOPED_TRACE(q.name);
    DirectoriesFixture f;
    for (int n = 0; n < 32; ++n) {
      ASSERT_TRUE(q.put(*f.state, n)) << n;
      EXPECT_TRUE(f.state->wake().take_permit()) << "an appended entry wakes the loop";
    }
    EXPECT_FALSE(q.put(*f.state, 32));
    EXPECT_FALSE(f.state->wake().take_permit()) << "a refused entry does not";
    EXPECT_EQ(q.size(*f.state), 32u);
    EXPECT_TRUE(q.first_is_zero(*f.state)) << "oldest first, nothing displaced";
  }
}

TEST(ControlRequestQueues, BridgeStopReadMarksAndUpdatesView) {
  DirectoriesFixture f;
  auto& s = *f.state;
  EXPECT_TRUE(s.bridge_view().is_null());
  s.request_bridge_stop();
  s.request_bridge_stop();
  EXPECT_TRUE(s.take_flag(RequestFlag::BridgeStop));
  EXPECT_FALSE(s.take_flag(RequestFlag::BridgeStop));

  const Uuid thread = id('7');
  EXPECT_EQ(s.thread_read_mark(thread), 0u);
  for (const auto& [sequence, mark] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {5, 5}, {3, 5}, {0, 5}, {UINT64_MAX, UINT64_MAX}}) {
    s.mark_thread_read(thread, sequence);
    EXPECT_EQ(s.thread_read_mark(thread), mark) << sequence;
  }
  EXPECT_EQ(s.thread_read_mark(id('8')), 0u);

  auto view = s.updates_view();
  EXPECT_EQ(view.updates, (bj::object{{"state", "starting"}}));
  EXPECT_EQ(view.software, (bj::object{{"phase", "starting"}}));
  s.update([](ControlSnapshot& snapshot) {
    snapshot.updates = bj::object{{"state", "idle"}};
    snapshot.software = bj::object{{"phase", "running"}};
  });
  view = s.updates_view();
  EXPECT_EQ(view.updates, (bj::object{{"state", "idle"}}));
  EXPECT_EQ(view.software, (bj::object{{"phase", "running"}}));
}

}  // namespace
}  // namespace kelvo_agent::control
