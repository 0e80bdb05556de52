#include "agent/app_gateway/gateway_tools.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/tools_live.hpp"
#include "support/gateway_route_bed.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using kelvo_support::Uuid;

Uuid tool_call_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "ca110000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

struct ToolsBed : kelvo_test::GatewayRouteBed {
  apps::PollDelivered app = [this] {
    with_hub("https://127.0.0.1:9/");
    return connect({"tools"});
  }();

  void queue(const Uuid& token_id, int n) {
    auto& live = state->tools_live();
    {
      std::lock_guard lock(live.mutex);
      live.apps[token_id].pending.push_back(
          tools::AppCall{tool_call_id(n), "search", bj::object{{"q", n}}, 30, std::nullopt});
    }
    state->tool_notifier().notify_all();
  }
  void withdraw(const Uuid& token_id, int n) {
    auto& live = state->tools_live();
    std::lock_guard lock(live.mutex);
    live.apps[token_id].withdrawn.push_back(tool_call_id(n));
  }
  std::size_t waiting_polls() {
    auto& live = state->tools_live();
    std::lock_guard lock(live.mutex);
    return live.polls.size();
  }
  kelvo_test::RouteReply poll(const std::string& token, std::string_view query = "?wait=1") {
    return send("GET", "/v1/app/tools/calls" + std::string(query), token);
  }
};

TEST(GatewayTools, TheWaitBoundIsTheFirstWaitPieceHeldToOneToTwentySeconds) {
  const std::vector<std::pair<std::optional<std::string>, long>> cases{
      {std::nullopt, 20}, {"wait=0", 1},   {"wait=300", 20},   {"wait=abc", 20},
      {"x=1", 20},        {"x=1&wait=5", 5}, {"wait=+7", 7},     {"wait=&wait=3", 3},
      {"wait=18446744073709551616", 20}};
  for (const auto& [query, seconds] : cases) {
    EXPECT_EQ(tool_poll_wait(query).count(), seconds) << query.value_or("(none)");
  }
}

// Calls are handed out once, in queue order, each with its event; withdrawn ids are reported
// once; an empty poll answers both lists empty when its wait ends.
TEST(GatewayTools, APollHandsOutEachCallAndWithdrawalOnce) {
  ToolsBed bed;
  bed.queue(bed.app.token_id, 1);
  bed.queue(bed.app.token_id, 2);
  bed.withdraw(bed.app.token_id, 9);
  testing::internal::CaptureStdout();
  const auto first = bed.poll(bed.app.token);
  const auto events = testing::internal::GetCapturedStdout();
  const auto one = events.find(R"("callId":")" + tool_call_id(1).to_string());
  const auto two = events.find(R"("callId":")" + tool_call_id(2).to_string());
  EXPECT_NE(one, std::string::npos) << events;
  EXPECT_LT(one, two) << events;
  EXPECT_NE(events.find(R"("event":"tool-call-started")"), std::string::npos) << events;
  ASSERT_EQ(first.status, 200) << bj::serialize(first.body);
  const auto& calls = first.body.at("calls").as_array();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0], (bj::object{{"callId", tool_call_id(1).to_string()},
                                  {"tool", "search"},
                                  {"arguments", bj::object{{"q", 1}}},
                                  {"timeoutSeconds", 30}}));
  EXPECT_EQ(first.body.at("cancelled"), (bj::array{tool_call_id(9).to_string()}));

  const auto started = std::chrono::steady_clock::now();
  const auto empty = bed.poll(bed.app.token);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.at("calls"), bj::array{});
  EXPECT_EQ(empty.body.at("cancelled"), bj::array{});
  EXPECT_EQ(bed.waiting_polls(), 0U);

  // A call handed out is still pending: its result settles it once.
  const auto result = [&](int n, const std::string& body) {
    return bed.send("POST", "/v1/app/tools/calls/" + tool_call_id(n).to_string() + "/result",
                    bed.app.token, body);
  };
  EXPECT_EQ(result(1, R"({"output":[1,2]})").body.at("settled"), "completed");
  EXPECT_EQ(result(2, R"({"error":{"code":"x","cause":"y"}})").body.at("settled"), "failed");
  const auto again = result(1, R"({"output":1})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.code(), "tool_call_not_pending");
}

TEST(GatewayTools, ACallQueuedWhileThePollWaitsIsAnsweredInThatPoll) {
  ToolsBed bed;
  std::thread caller([&] {
    for (int i = 0; i < 500 && bed.waiting_polls() == 0; ++i) std::this_thread::sleep_for(5ms);
    bed.queue(bed.app.token_id, 4);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto woken = bed.poll(bed.app.token, "?wait=20");
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(woken.status, 200) << bj::serialize(woken.body);
  ASSERT_EQ(woken.body.at("calls").as_array().size(), 1U);
  EXPECT_EQ(woken.body.at("calls").at(0).at("callId").as_string(), tool_call_id(4).to_string());
}

// A drain ends a waiting poll at once with "daemon_draining", and takes no call: what is queued
// is handed out to the app's first poll once the daemon is back.
TEST(GatewayTools, ADrainEndsThePollAndLeavesTheCallsQueued) {
  ToolsBed bed;
  auto watch = std::make_shared<daemon::DrainCauseWatch>();
  bed.context.drain = daemon::DrainSignals::from(watch);
  std::thread stopper([&] {
    for (int i = 0; i < 500 && bed.waiting_polls() == 0; ++i) std::this_thread::sleep_for(5ms);
    watch->send(daemon::DrainCause::Stopping);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto drained = bed.poll(bed.app.token, "?wait=20");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(drained.status, 503) << bj::serialize(drained.body);
  EXPECT_EQ(drained.body.at("code"), "daemon_draining");

  bed.queue(bed.app.token_id, 5);
  EXPECT_EQ(bed.poll(bed.app.token).status, 503);
  watch->send(std::nullopt);
  const auto back = bed.poll(bed.app.token);
  ASSERT_EQ(back.status, 200) << bj::serialize(back.body);
  ASSERT_EQ(back.body.at("calls").as_array().size(), 1U);
  EXPECT_EQ(back.body.at("calls").at(0).at("callId").as_string(), tool_call_id(5).to_string());
}

TEST(GatewayTools, RefusalsCarryTheirStatusCodeAndCause) {
  ToolsBed bed;
  const auto jobs_only = bed.connect({"jobs"}).token;
  struct Case {
    std::string method, target, token;
    std::optional<std::string> body;
    int status;
    std::string code, cause;
    int body_reads;
  };
  const auto result_path = "/v1/app/tools/calls/" + tool_call_id(1).to_string() + "/result";
  const std::vector<Case> cases{
      {"GET", "/v1/app/tools/calls", "", std::nullopt, 401, "app_token_required", "(none)", 0},
      {"GET", "/v1/app/tools/calls", jobs_only, std::nullopt, 403, "app_scope_missing",
       "this call needs the tools scope", 0},
      {"POST", "/v1/app/tools/calls/not-a-uuid/result", bed.app.token, "{", 400,
       "app_call_id_invalid", "(none)", 0},
      {"POST", result_path, bed.app.token, "{", 400, "app_body_not_json", "(none)", 1},
      {"POST", result_path, bed.app.token, R"({"output":1})", 404, "tool_call_not_pending",
       "no call of this id is pending for this app", 1},
  };
  for (const auto& c : cases) {
    const auto reply = bed.send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.code(), c.code) << c.target;
    EXPECT_EQ(reply.cause(), c.cause) << c.target;
    EXPECT_EQ(bed.last_body_reads, c.body_reads) << c.target;
  }
  bed.queue(bed.app.token_id, 1);
  for (const auto* body : {R"({"output":1,"error":{}})", R"({"error":"x"})", "[]"}) {
    const auto reply = bed.send("POST", result_path, bed.app.token, body);
    EXPECT_EQ(reply.code(), "app_body_invalid") << body;
    EXPECT_EQ(reply.cause(), "the body is { output } or { error: { code, cause } }");
  }

  // One poll per app, four per machine.
  std::vector<tools::PollPermit> held;
  auto first = tools::admit_app_poll(*bed.state, bed.policy, bed.app.token_id);
  ASSERT_TRUE(first);
  held.push_back(std::move(*first));
  const auto busy = bed.poll(bed.app.token);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.cause(), "one poll waits per app; wait for it to answer");
  for (int i = 0; i < 3; ++i) {
    auto other = tools::admit_app_poll(*bed.state, bed.policy, bed.connect({"tools"}).token_id);
    ASSERT_TRUE(other);
    held.push_back(std::move(*other));
  }
  const auto fifth = bed.poll(bed.connect({"tools"}).token);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.cause(), "four polls are already waiting on this machine");
  held.clear();
  EXPECT_EQ(bed.waiting_polls(), 0U);

  // Authority is checked again at every pass: a token revoked while it waits is refused.
  ASSERT_TRUE(bed.state->revoke_app_inner(bed.app.token_id));
  const auto revoked = tools::take_app_calls(*bed.state, bed.policy, bed.app.token_id);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().status, 403);
  EXPECT_EQ(revoked.error().code, "app_token_revoked");
  EXPECT_EQ(revoked.error().cause, "this app no longer has authority for tool operations");
  bed.write_policy(R"(,"appConnections":false)");
  EXPECT_EQ(tools::app_tool_authority(*bed.state, bed.policy, bed.app.token_id)->code,
            "app_connections_disabled");
  EXPECT_EQ(tools::app_tool_refusal("app_state_unavailable").status, 503);
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
