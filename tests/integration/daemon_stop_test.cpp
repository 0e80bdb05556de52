// A stop while the daemon waits on a hub or a lane that does not answer: the real `run` against
// the fake hub over TLS and a signed lane over HTTPS, on the desktop host fixture.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "support/lane_daemon.hpp"
#include "support/needs.hpp"
#include "support/stored_identity.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";

// A route of the fake hub that takes the request and never answers; none: the lane holds every
// answer after the first cycle's halt read.
struct HeldRoute {
  const char* method;
  const char* path;
};

struct StopCase {
  const char* name;
  std::optional<HeldRoute> held;
  // A worker daemon reads its curated manifest from the lane, then the pool's statistics.
  bool worker = false;
  // With attestation custody the daemon binds its serving key and posts the binding in the
  // cycle after its first beat.
  bool attested = false;
  // Only a held beat holds the drain's own farewell, until the budget is spent.
  std::vector<std::string> timed_out;
  // A control verb asked once the daemon has started, whose hub call is the held one.
  const char* verb = nullptr;
  // A credential past half its life: the daemon rotates it after its first beat.
  bool rotating = false;
};

class DaemonStop : public kelvo_test::LaneDaemonTest,
                   public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    const auto reason = unsupported();
    KELVO_NEED(!reason, reason.value_or(""));
    prepare();
    // The lane's halt document stops nothing, so the first cycle goes past its halt read.
    lane_->send("state lifted");
    desktop_host_ = true;
    every_line_an_event_ = true;
    // Agent access lets the consume verbs reach the hub.
    std::ofstream(state_dir() / "policy.json")
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"agentAccess":true})";
    fs::permissions(state_dir() / "policy.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  void answer(const char* method, const char* path, int status, std::string body) const {
    kelvo_test::HubAnswer answer;
    answer.method = method;
    answer.path = path;
    answer.status = status;
    answer.body = std::move(body);
    hub_.script(answer);
  }

  bool hub_saw(std::string_view path) const {
    for (const auto& request : hub_.requests()) {
      if (request.path.substr(0, request.path.find('?')) == path) return true;
    }
    return false;
  }

  // A lane request after the halt read's document, which the lane holds.
  bool lane_held_a_read() const {
    const auto seen = lane_->requests();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].find("halt.json") != std::string::npos) return i + 1 < seen.size();
    }
    return false;
  }

  static bool eventually(const std::function<bool()>& reached, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }
};

TEST_P(DaemonStop, EndsWithinTheBudgetWhateverItWaitsOn) {
  const StopCase& c = GetParam();
  answer(
      "POST", "/v1/agent/sessions", 201,
      R"({"schemaVersion":"kelvo.contracts/1","sessionId":"77777777-7777-4777-8777-777777777777",)"
      R"("expiresAt":"2099-01-01T00:00:00Z"})");
  answer("POST", "/v1/agent/heartbeat", 202,
         R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
         R"("receivedAt":"2026-12-14T10:00:00Z","availableUntil":"2026-12-14T10:05:00Z"})");
  if (c.worker) {
    std::ofstream(state_dir() / "membership.json")
        << R"({"schemaVersion":"kelvo.membership/1","citizenship":"worker","hubOrigin":"x",)"
        << R"("joinedAt":"2026-12-01T00:00:00Z"})";
    fs::permissions(state_dir() / "membership.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  if (c.attested) {
    answer("POST", "/v1/agent/attestation", 201,
           R"({"schemaVersion":"kelvo.contracts/1","status":"enrolled","tier":"software-key",)"
           R"("keyDigest":"sha256:x","enrolledAt":"2026-12-14T10:00:00Z",)"
           R"("custodySelfReported":true,"vendorAttested":false,"credentialPrinted":false})");
    const auto enrolled = kelvo_test::run_process(
        LUMAVESTE_AGENT_PATH,
        {LUMAVESTE_AGENT_PATH, "attest", "enroll", "--confirm", std::string(kNodeId)},
        environment());
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  }
  if (c.rotating) {
    const auto now = kelvo_support::Timestamp::now();
    const auto expiry = kelvo_support::Timestamp::from_unix(now.unix_seconds() + 10 * 86'400);
    fs::remove(state_dir() / "identity.json");
    ASSERT_TRUE(kelvo_test::store_node_identity(state_dir() / "identity.json", kNodeId,
                                                expiry.to_rfc3339()));
  }
  if (c.held) {
    kelvo_test::HubAnswer held;
    held.method = c.held->method;
    held.path = c.held->path;
    held.stall = "headers";
    hub_.script(held);
  } else {
    lane_->send("stall 600 after halt.json");
  }

  // The machine the beats describe, declared rather than sensed.
  auto agent = start({{"KELVO_OS_VERSION", "Debian 12"},
                      {"KELVO_MEMORY_BYTES", "17179869184"},
                      {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"}});
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, seen)) << agent->transcript();
  if (c.attested) {
    // The first cycle beats and starts the binding; a control request starts the next cycle at
    // once, which posts it.
    const bool beat = eventually([&] { return hub_saw("/v1/agent/heartbeat"); }, 20s);
    if (!beat) until_event(*agent, "none", 1s, seen);
    ASSERT_TRUE(beat) << agent->transcript();
    std::this_thread::sleep_for(500ms);
    const auto asked = kelvo_agent::control_client::request(
        run_dir() / "control.sock",
        json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "advertise"}}, 5s,
        1 << 20);
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
  }
  std::thread asking;
  if (c.verb != nullptr) {
    asking = std::thread([this, verb = std::string(c.verb)] {
      // The stop may close the connection before an answer is written.
      (void)kelvo_agent::control_client::request(
          run_dir() / "control.sock",
          json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}}, 30s, 1 << 20);
    });
  }
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{asking};
  const bool holding = c.held ? eventually([&] { return hub_saw(c.held->path); }, 20s)
                              : eventually([&] { return lane_held_a_read(); }, 20s);
  if (!holding) until_event(*agent, "none", 1s, seen);
  ASSERT_TRUE(holding) << agent->transcript();
  if (c.held && std::string_view(c.held->path) == "/v1/agent/sessions") {
    // The hub view is published at the start, before the hub has answered anything.
    const auto status = kelvo_agent::control_client::request(
        run_dir() / "control.sock",
        json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s, 1 << 20);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->at("hub").at("state"), "starting") << json::serialize(*status);
  }
  // What the cycle said before it began to wait is read now, so what follows is the stop's.
  until_event(*agent, "none", 300ms, seen);

  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  seen.clear();
  const auto complete = until_event(*agent, "drain-complete", 15s, seen);
  ASSERT_TRUE(complete) << agent->transcript();
  // The daemon counts from the signal; the wall clock adds room for a loaded machine only.
  EXPECT_LE(complete->at("sinceSignalMilliseconds").to_number<std::int64_t>(), 10'500);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s);
  json::array timed_out;
  for (const auto& step : c.timed_out) timed_out.emplace_back(step);
  EXPECT_EQ(complete->at("stepsTimedOut"), timed_out);
  // Abandoning the call reports nothing of its own.
  for (const char* unwanted : {"session-unavailable", "heartbeat-unavailable",
                               "serving-key-post-failed", "curated-source-unavailable"}) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), unwanted), 0) << unwanted;
  }
  ASSERT_TRUE(until_event(*agent, "shutdown", 5s, seen)) << agent->transcript();
  // No sanitizer report, no abort: the process ends with status 0, soon after its drain.
  EXPECT_EQ(agent->wait(5s), 0) << agent->transcript();
  RecordProperty("signalToExitMilliseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - signalled)
                                      .count()));
}

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    HeldInTurn, DaemonStop,
    ::testing::Values(StopCase{.name = "session", .held = HeldRoute{"POST", "/v1/agent/sessions"}},
                      StopCase{.name = "heartbeat",
                               .held = HeldRoute{"POST", "/v1/agent/heartbeat"},
                               .timed_out = {"farewell"}},
                      StopCase{.name = "serving_key",
                               .held = HeldRoute{"POST", "/v1/agent/serving-key"},
                               .attested = true},
                      StopCase{.name = "pool_statistics",
                               .held = HeldRoute{"GET", "/v1/meta/pool-stats"},
                               .worker = true},
                      StopCase{.name = "lane", .held = std::nullopt, .worker = true},
                      StopCase{.name = "control_verb",
                               .held = HeldRoute{"GET", "/v1/agent/consume/models"},
                               .verb = "consume-models"},
                      StopCase{.name = "rotation",
                               .held = HeldRoute{"POST", "/v1/agent/credentials/rotate"},
                               .rotating = true}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

}  // namespace
