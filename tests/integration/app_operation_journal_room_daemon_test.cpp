// The app-operation journal's room through the real `lumaveste-agent run`: apps that call the
// gateway one call after another, well past the journal's 256 places, against the fake hub over
// TLS whose pool serves each run at once and resolves it by its key as ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_operations/app_operations.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "support/journal_room.hpp"

namespace {

namespace json = boost::json;
namespace ops = kelvo_agent::app_operations;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kelvo_test::RoomDaemon;

std::string code_of(const kelvo_test::Reply& reply) {
  const auto* error = reply.body.if_contains("error");
  if (error == nullptr || !error->is_object()) return {};
  const auto* code = error->as_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : std::string();
}

// A thousand calls, chats and embeddings in turn, each sent as soon as the last is answered:
// the hub ends every run at once, so the journal settles them as fast as the gateway starts them
// and every call finds a place.
TEST(AppOperationJournalRoom, AThousandCallsInARowAreAllAnswered) {
  RoomDaemon daemon;
  std::map<std::string, std::size_t> outcomes;
  for (std::size_t n = 0; n < 1000; ++n) {
    const auto reply = n % 2 == 0 ? daemon.chat(n) : daemon.embed(n);
    const std::string outcome =
        reply.status == 200 ? "ok" : std::to_string(reply.status) + " " + code_of(reply);
    ++outcomes[outcome];
    if (reply.status != 200 && outcomes[outcome] == 1) {
      ADD_FAILURE() << "call " << n << ": " << reply.status << " " << json::serialize(reply.body);
    }
  }
  EXPECT_EQ(outcomes["ok"], 1000U) << daemon.agent->transcript();
  EXPECT_LE(daemon.journal()->operations.size(), ops::kMaxOperations);
}

// A chat's hub reads before its run-start post, in the order the gateway makes them: the pool
// its reservation checks, the model list, the pool its submission checks.
const std::vector<std::pair<std::string, std::string>> kRoomReadsBeforePost = {
    {"GET", "/v1/agent/consume/pool"},
    {"GET", "/v1/agent/consume/models"},
    {"GET", "/v1/agent/consume/pool"}};

// The hub key the journal derives from an app's caller key.
std::string room_hub_key(const std::string& token_id, const std::string& caller_key) {
  const std::string digest =
      ops::sha256_parts(std::string_view("kelvo.app-operation-caller-key/1\0", 33), caller_key);
  return "agent-app-v1:" + token_id + ":l:" + digest.substr(7);
}

// Three hundred keyed calls, a new key each, whose run-start posts never leave: each is held for
// its caller's retry (the daemon's wait shortened to 45 s), or refused for want of room once the
// journal holds 256. With the hub back, the held attempts end once their wait is over and give
// back their places, so an ordinary keyless call is answered; and each keyed call asked again
// under its key is answered from a run under the hub key its caller's key gives.
TEST(AppOperationJournalRoom, KeyedCallsThatTookNothingGiveBackTheirPlacesAndRetryIntoOneRunEach) {
  constexpr int kCallerWaitSeconds = 45;
  // The node's own cycle talks to the hub at start and then not within the test, so few of its
  // connections can take the refusal meant for a call's post.
  RoomDaemon daemon({{"KELVO_RUN_CYCLE_SECONDS", "3600"},
                     {"KELVO_TEST_CALLER_RETRY_WAIT_SECONDS", std::to_string(kCallerWaitSeconds)}});
  const auto key_of = [](std::size_t n) { return "folder-item-" + std::to_string(10'000 + n); };
  const auto keyed = [&](std::size_t n) { return "Idempotency-Key: " + key_of(n) + "\r\n"; };
  const auto posts = [&] {
    std::map<std::string, std::size_t> by_key;
    for (const auto& request : daemon.node.hub.requests()) {
      if (request.method != "POST" || request.path != "/v1/agent/consume/llm-runs") continue;
      ++by_key[std::string(json::parse(request.body).at("idempotencyKey").as_string())];
    }
    return by_key;
  };

  daemon.node.hub.refuse_after(kRoomReadsBeforePost, 30.0, 1, true);
  std::map<std::string, std::size_t> outcomes;
  const auto first_call = Clock::now();
  for (std::size_t n = 0; n < 300; ++n) {
    const auto reply = daemon.chat(n, keyed(n));
    ++outcomes[reply.status == 200 ? "ok" : std::to_string(reply.status) + " " + code_of(reply)];
  }
  const bool within_the_wait =
      Clock::now() - first_call < std::chrono::seconds(kCallerWaitSeconds);
  daemon.node.hub.stop_refusing();
  const auto held = outcomes["502 consume_hub_unreachable"];
  const auto answered = outcomes["ok"];
  const auto no_room = outcomes["503 app_operation_journal_full"];
  EXPECT_EQ(held + answered + no_room, 300U) << json::serialize(json::value_from(outcomes));
  // Should a connection of the node's own take a call's refusal, that call's post left and it
  // was answered; the posts that never left are still more than the journal holds.
  EXPECT_GE(held + no_room, ops::kMaxOperations);
  // Calls slower than the caller's wait (a loaded machine) see the first attempts end and give
  // back their places before the journal fills: then more are held than it has places.
  if (within_the_wait) {
    EXPECT_GT(no_room, 0U) << json::serialize(json::value_from(outcomes));
  } else {
    EXPECT_TRUE(no_room > 0 || held > ops::kMaxOperations)
        << json::serialize(json::value_from(outcomes));
  }
  EXPECT_EQ(posts().size(), answered);

  // The bound: the caller's wait, then a pass, which a call meeting the full journal wakes.
  const auto deadline = Clock::now() + std::chrono::seconds(kCallerWaitSeconds) + 60s;
  kelvo_test::Reply keyless;
  std::size_t asked = 0;
  do {
    keyless = daemon.chat(1'000'000 + asked++);
    if (keyless.status == 200) break;
    ASSERT_EQ(code_of(keyless), "app_operation_journal_full") << json::serialize(keyless.body);
    std::this_thread::sleep_for(500ms);
  } while (Clock::now() < deadline);
  ASSERT_EQ(keyless.status, 200) << json::serialize(keyless.body) << daemon.agent->transcript();
  // The attempts that ended so were counted.
  std::size_t counted = 0;
  while (const auto line = daemon.agent->next_line(100ms)) {
    boost::system::error_code error;
    const auto value = json::parse(*line, error);
    if (error || !value.is_object()) continue;
    const auto& event = value.as_object();
    if (event.contains("event") && event.at("event") == "app-operations-abandoned") {
      counted += event.at("submitting").to_number<std::size_t>();
    }
  }
  EXPECT_GT(counted, 0U);
  EXPECT_LE(counted, held);

  // Asked again as a library asks after a busy refusal: a moment later, until answered.
  for (std::size_t n = 0; n < 300; ++n) {
    kelvo_test::Reply again;
    for (int tries = 0; tries < 20; ++tries) {
      again = daemon.chat(n, keyed(n));
      if (again.status == 200 || code_of(again) != "app_operation_journal_full") break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(again.status, 200) << n << " " << json::serialize(again.body);
  }
  // Every post of a keyed call carries the hub key of its caller's key, so the hub holds one run
  // for each: the hub answers a repeat of a key as the run it holds.
  const auto sent = posts();
  for (std::size_t n = 0; n < 300; ++n) {
    EXPECT_GE(sent.count(room_hub_key(daemon.app.token_id, key_of(n))), 1U) << n;
  }
  // Nothing else went to the hub: the keyless call that was answered posted under a key of its
  // own, and those refused for want of room posted nothing.
  EXPECT_EQ(sent.size(), 301U);
}

}  // namespace
