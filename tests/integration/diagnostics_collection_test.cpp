// The daemon's diagnostics collection through the real executable: the run marker across a
// SIGKILL and an orderly stop, the incident it leaves, the policy switching it off, and a verb
// handler's event in both receipt rings.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "support/loopback_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;
using kelvo_test::RunningProcess;
using kelvo_test::until_daemon_event;
using kelvo_test::write_policy;

json::value file_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(DiagnosticsCollection, UncleanEndBecomesOneIncidentAndAnOrderlyStopLeavesNone) {
  Node node;
  write_policy(node, "ask");
  const auto home = node.state_dir / "diagnostics";
  const auto start = [&] {
    return std::make_unique<RunningProcess>(
        kelvo_test::owner_node::kAgent,
        std::vector<std::string>{kelvo_test::owner_node::kAgent.string(), "run"}, node.env());
  };

  auto first = start();
  auto armed = until_daemon_event(*first, "diagnostics-armed", 20s);
  ASSERT_TRUE(armed) << first->transcript();
  EXPECT_EQ(json::serialize(*armed).find(R"("basis":"explicit")") != std::string::npos, true);
  auto started = until_daemon_event(*first, "started", 20s);
  ASSERT_TRUE(started) << first->transcript();
  EXPECT_EQ(started->at("diagnosticsReporting"),
            json::parse(R"({"basis":"explicit","hookArmed":true,"mode":"ask"})"));
  const auto marker = file_json(home / "run-marker.json");
  EXPECT_EQ(marker.at("phase"), "running");
  EXPECT_EQ(marker.at("schemaVersion"), "kelvo.agent-run-marker/1");
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
  first->signal(SIGKILL);
  first->wait(10s);

  auto second = start();
  auto recorded = until_daemon_event(*second, "incident-recorded", 20s);
  ASSERT_TRUE(recorded) << second->transcript();
  EXPECT_EQ(recorded->at("kind"), "unclean-exit");
  EXPECT_EQ(recorded->at("incidents"), 1);
  ASSERT_TRUE(until_daemon_event(*second, "started", 20s)) << second->transcript();
  const auto incidents = file_json(home / "incidents.json");
  ASSERT_EQ(incidents.at("incidents").as_array().size(), 1U);
  const auto& incident = incidents.at("incidents").at(0);
  EXPECT_EQ(incident.at("dedupeKey"), "unclean-exit:running");
  EXPECT_EQ(incident.at("previousPhase"), "running");
  EXPECT_EQ(incident.at("crashRecorded"), false);
  EXPECT_EQ(incident.at("count"), 1);
  EXPECT_EQ(incident.at("previousStartedAt"), marker.at("startedAt"));
  // The owner's status shows the run and the count, nothing of their content.
  const auto status = node.agent({"diagnostics", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto reporting = json::parse(status.out).at("diagnosticsReporting");
  EXPECT_EQ(reporting.at("run").at("phase"), "running");
  EXPECT_EQ(reporting.at("incidents").at("count"), 1);
  EXPECT_EQ(reporting.at("incidents").at("last").at("kind"), "unclean-exit");
  EXPECT_EQ(reporting.at("transport"), "unconfigured");

  // An orderly stop removes the marker, so the next start records nothing.
  second->signal(SIGTERM);
  ASSERT_TRUE(until_daemon_event(*second, "shutdown", 20s)) << second->transcript();
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_FALSE(fs::exists(home / "run-marker.json"));

  // Switching diagnostics off while armed retires the collected files and keeps nothing else.
  auto third = start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_daemon_event(*third, "started", 20s, &seen)) << third->transcript();
  EXPECT_EQ(std::ranges::count(seen, "incident-recorded"), 0);
  write_policy(node, "off");
  auto retired = until_daemon_event(*third, "diagnostics-retired", 40s);
  ASSERT_TRUE(retired) << third->transcript();
  EXPECT_FALSE(fs::exists(home / "run-marker.json"));
  EXPECT_FALSE(fs::exists(home / "incidents.json"));
}

// An event that a control verb's handler emits, not the cycle, reaches the status answer's ring
// of receipts and, redacted, the diagnostics ring: here the owner approving an app's connect ask.
TEST(DiagnosticsCollection, AHandlersEventReachesTheStatusRingAndTheDiagnosticsRing) {
  Node node;
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true,"diagnostics":"ask"})";
  auto agent = std::make_unique<RunningProcess>(
      kelvo_test::owner_node::kAgent,
      std::vector<std::string>{kelvo_test::owner_node::kAgent.string(), "run"}, node.env());
  auto bound = until_daemon_event(*agent, "app-gateway-bound", 30s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = bound->at("port").to_number<std::uint16_t>();
  const std::string ask = R"({"appName":"Notes","scopes":["jobs"]})";
  const std::string answer = kelvo_test::loopback_round_trip(
      port, {"POST /v1/app/connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nConnection: close\r\nContent-Length: " + std::to_string(ask.size()) +
                 "\r\n\r\n" + ask});
  const auto split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << answer;
  const auto asked = json::parse(answer.substr(split + 4));
  ASSERT_TRUE(asked.as_object().contains("requestId")) << answer;
  const auto request_id = asked.at("requestId");
  auto approved = kelvo_agent::control_client::request(
      node.socket_path,
      json::object{{"verb", "app-approve"}, {"app", json::object{{"requestId", request_id}}}}, 5s,
      1 << 20);
  ASSERT_TRUE(approved) << approved.error().message();
  ASSERT_EQ(approved->at("status"), "ok") << json::serialize(*approved);
  const std::string token_id(approved->at("tokenId").as_string());
  ASSERT_TRUE(until_daemon_event(*agent, "app-connection-approved", 10s)) << agent->transcript();

  const auto named = [](const json::array& receipts) {
    return std::ranges::find_if(receipts, [](const json::value& receipt) {
      return receipt.at("event") == "app-connection-approved";
    });
  };
  const auto receipts = kelvo_test::control_status(node.socket_path).at("receipts").as_array();
  const auto in_status = named(receipts);
  ASSERT_NE(in_status, receipts.end()) << json::serialize(receipts);
  EXPECT_EQ(in_status->at("tokenId"), token_id.c_str());

  // The collection's writer puts the ring on disk after the event, not before it.
  json::value ring;
  for (int tries = 0; tries < 200; ++tries) {
    ring = file_json(node.state_dir / "diagnostics" / "ring.json");
    const auto* kept = ring.is_object() ? ring.as_object().if_contains("receipts") : nullptr;
    if (kept != nullptr && named(kept->as_array()) != kept->as_array().end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto& kept = ring.at("receipts").as_array();
  const auto in_ring = named(kept);
  ASSERT_NE(in_ring, kept.end()) << json::serialize(ring);
  // The ring keeps the event, never the identifiers it carried.
  EXPECT_EQ(json::serialize(ring).find(token_id), std::string::npos);
  agent->signal(SIGTERM);
  EXPECT_TRUE(until_daemon_event(*agent, "shutdown", 20s)) << agent->transcript();
}

}  // namespace

namespace {

TEST(DiagnosticsCollection, AFailureLeavesOneCrashRecordThatTheNextStartRecordsAsAPanic) {
  struct Case {
    std::string how;
    int signal;
    std::string panic_kind;
    std::string source_file;
  };
  const std::vector<Case> cases = {
      {"throw", SIGABRT, "other", "crash_fixture.cpp"},
      {"signal", SIGSEGV, "other", "withheld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Node node;
    write_policy(node, "ask");
    const auto home = node.state_dir / "diagnostics";
    auto failed = kelvo_test::run_process(
        KELVO_CRASH_FIXTURE_PATH,
        {KELVO_CRASH_FIXTURE_PATH, node.state_dir.string(), node.policy_path.string(), c.how},
        {{"PATH", "/usr/bin:/bin"}, {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0"}});
    EXPECT_EQ(failed.status, 128 + c.signal) << failed.err;
    ASSERT_TRUE(fs::exists(home / "crash.json")) << failed.err;
    const auto crash = file_json(home / "crash.json");
    EXPECT_EQ(crash.at("kind"), "panic");
    EXPECT_EQ(crash.at("panicKind"), c.panic_kind.c_str());
    EXPECT_EQ(crash.at("location").at("sourceFile"), c.source_file.c_str());
    EXPECT_EQ(crash.at("sourceSha").as_string().size(), 40U);
    EXPECT_EQ(fs::status(home / "crash.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    kelvo_test::RunningProcess daemon(kelvo_test::owner_node::kAgent,
                                      {kelvo_test::owner_node::kAgent.string(), "run"}, node.env());
    ASSERT_TRUE(until_daemon_event(daemon, "started", 20s)) << daemon.transcript();
    EXPECT_FALSE(fs::exists(home / "crash.json"));
    const auto incidents = file_json(home / "incidents.json").at("incidents").as_array();
    ASSERT_EQ(incidents.size(), 2U);
    EXPECT_EQ(incidents[0].at("dedupeKey"), "unclean-exit:starting");
    EXPECT_EQ(incidents[0].at("crashRecorded"), true);
    EXPECT_EQ(incidents[1].at("kind"), "panic");
    EXPECT_EQ(incidents[1].at("panicKind"), c.panic_kind.c_str());
    EXPECT_EQ(incidents[1].at("dedupeKey"),
              ("panic:" + json::serialize(crash.at("location"))).c_str());
  }
}

}  // namespace
