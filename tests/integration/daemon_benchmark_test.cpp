// The daemon's benchmark cycles and its teach consent through the real executable on the desktop
// fixture, against the fake hub over TLS: the owner's request, the hub's request, the idle run,
// a stop in the middle of a measurement, and a teach consent that offers no collection runner.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "work_fixture.hpp"

namespace daemon_benchmark_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;
using kelvo_test::work_fixture::eventually;
using kelvo_test::work_fixture::rfc3339_in;

constexpr std::string_view kBenchmarks = "/v1/agent/benchmarks";
constexpr std::string_view kHeartbeat = "/v1/agent/heartbeat";

std::string receipt_body() {
  return R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
         R"("benchmarkId":"{{benchmarkId}}","measuredAt":")" +
         rfc3339_in({}) + R"(","validUntil":")" + rfc3339_in(std::chrono::hours(24)) +
         R"(","medianBytesPerSecond":1000,"selfReported":true,"capacityCertified":false,)"
         R"("schedulingAuthority":"advisory"})";
}

// A node whose hub opens sessions, accepts beats (asking for a disk benchmark in each answer
// when `hub_asks`), has no work and accepts every benchmark report.
struct BenchmarkNode {
  kelvo_test::Node node;

  explicit BenchmarkNode(bool contributes, bool hub_asks = false) {
    if (!contributes) write_policy(R"("enabled":false)");
    kelvo_test::work_fixture::script_session(node.hub);
    node.hub.script({.method = "POST",
                     .path = std::string(kHeartbeat),
                     .status = 202,
                     .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                             R"("receivedAt":")" +
                             rfc3339_in({}) + R"(","availableUntil":")" +
                             rfc3339_in(std::chrono::minutes(5)) + "\"" +
                             (hub_asks ? R"(,"diskBenchmarkRequested":true})" : "}")});
    node.hub.script({.method = "POST", .path = "/v1/agent/assignments/claim", .status = 204});
    node.hub.script({.method = "POST",
                     .path = std::string(kBenchmarks),
                     .status = 202,
                     .body = receipt_body(),
                     .echo = {"benchmarkId"}});
  }

  // The policy with `members` in place of "enabled":true.
  void write_policy(std::string_view members) const {
    std::ofstream(node.policy_path, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1",)" << members
        << R"(,"idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0})";
  }

  std::unique_ptr<RunningProcess> start(std::map<std::string, std::string> extra = {}) const {
    return node.start(extra);
  }

  json::object verb(std::string_view name) const {
    auto answer = kelvo_agent::control_client::request(
        node.socket_path, json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", name}},
        5s, 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  std::vector<std::string> benchmark_ids() const {
    std::vector<std::string> ids;
    for (const auto& request : node.hub.requests()) {
      if (request.path == kBenchmarks) {
        ids.emplace_back(json::parse(request.body).at("benchmarkId").as_string());
      }
    }
    return ids;
  }

  std::size_t beats() const {
    std::size_t count = 0;
    for (const auto& request : node.hub.requests()) count += request.path == kHeartbeat;
    return count;
  }

  std::vector<std::string> benchmark_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(node.state_dir)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".kelvo-disk-benchmark-")) names.push_back(name);
    }
    return names;
  }
};

std::vector<json::object> events_named(const RunningProcess& agent, std::string_view prefix) {
  return kelvo_test::daemon_events_read(
      agent, [prefix](std::string_view name) { return name.starts_with(prefix); });
}

std::string phase_of(const BenchmarkNode& node, std::string_view view) {
  const auto status = kelvo_test::control_status(node.node.socket_path);
  return std::string(status.at(view).at("phase").as_string());
}

TEST(DaemonBenchmark, OwnerRequestGoesQueuedRunningMeasuredAndReportsBothPhases) {
  // Not contributing: nothing runs by itself, the owner's request runs anyway.
  BenchmarkNode bench(false);
  auto agent = bench.start({{"KELVO_DISK_BENCHMARK_ENABLED", "1"}});
  ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "control-socket-bound", 30s))
      << agent->transcript();
  ASSERT_TRUE(eventually([&] { return bench.beats() > 0; }, 30s)) << agent->transcript();
  // A slow beat holds the cycle while the request is queued.
  bench.node.hub.script({.method = "POST",
                         .path = std::string(kHeartbeat),
                         .status = 503,
                         .delay_seconds = 1.5,
                         .once = true});
  const std::size_t before = bench.beats();
  ASSERT_TRUE(eventually([&] { return bench.beats() > before; }, 30s)) << agent->transcript();
  const auto queued = bench.verb("disk-benchmark");
  EXPECT_EQ(queued.at("queued"), true) << queued;
  std::vector<std::string> phases{phase_of(bench, "diskBenchmark")};
  EXPECT_EQ(phases.front(), "queued");
  ASSERT_TRUE(eventually(
      [&] {
        const auto phase = phase_of(bench, "diskBenchmark");
        if (phase != phases.back()) phases.push_back(phase);
        return phase == "measured" && bench.benchmark_ids().size() == 2;
      },
      60s))
      << agent->transcript();
  // Every phase seen comes in the run's order ("running" may pass between two looks).
  const std::vector<std::string> order{"queued", "running", "measured"};
  auto at = order.begin();
  for (const auto& phase : phases) {
    at = std::find(at, order.end(), phase);
    ASSERT_NE(at, order.end()) << phase;
  }
  EXPECT_EQ(bench.benchmark_ids(), (std::vector<std::string>{"kelvo.disk-sequential-write/1",
                                                             "kelvo.disk-sequential-read/1"}));
  ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "disk-benchmark-submitted", 10s));
  ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "disk-benchmark-submitted", 10s));
  const auto status = kelvo_test::control_status(bench.node.socket_path);
  const auto& disk = status.at("diskBenchmark").as_object();
  EXPECT_EQ(disk.at("trigger"), "on-demand");
  EXPECT_EQ(disk.at("hub").at("write").at("status"), "accepted");
  EXPECT_EQ(disk.at("hub").at("read").at("status"), "accepted");
  EXPECT_TRUE(disk.at("nextAutomaticAttemptAt").is_string());
  // The hardware-scan view shows the same run.
  EXPECT_EQ(bench.verb("hardware-scan").at("diskBenchmark").at("phase"), "measured");
  EXPECT_TRUE(bench.benchmark_files().empty());
  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "drain-complete", 15s));
}

TEST(DaemonBenchmark, HubRequestRunsOnceWithinTheSpacing) {
  BenchmarkNode bench(false, true);
  auto agent = bench.start({{"KELVO_DISK_BENCHMARK_ENABLED", "1"}});
  auto measured = kelvo_test::until_daemon_event(*agent, "disk-benchmark-measured", 60s);
  ASSERT_TRUE(measured) << agent->transcript();
  EXPECT_EQ(measured->at("trigger"), "hub-requested");
  // Two more cycles whose beats still ask: a hardware scan wakes each one, and its refresh comes
  // after the benchmark step.
  for (int cycle = 0; cycle < 2; ++cycle) {
    const std::size_t before = bench.beats();
    ASSERT_TRUE(eventually([&] { return bench.beats() > before; }, 30s)) << agent->transcript();
    bench.verb("hardware-scan");
    ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "capabilities-refreshed", 30s))
        << agent->transcript();
  }
  EXPECT_EQ(events_named(*agent, "disk-benchmark-measured").size(), 1u) << agent->transcript();
  EXPECT_EQ(bench.benchmark_ids().size(), 2u);
  EXPECT_GE(events_named(*agent, "disk-benchmark-requested-by-hub").size(), 2u);
  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "drain-complete", 15s));
}

TEST(DaemonBenchmark, IdleRunOnlyOnAnEligibleNode) {
  for (const bool contributes : {true, false}) {
    SCOPED_TRACE(contributes);
    BenchmarkNode bench(contributes);
    auto agent = bench.start({{"KELVO_HOST_BANDWIDTH_BENCHMARK_ENABLED", "1"}});
    if (contributes) {
      auto submitted = kelvo_test::until_daemon_event(*agent, "host-bandwidth-submitted", 60s);
      ASSERT_TRUE(submitted) << agent->transcript();
      EXPECT_EQ(submitted->at("trigger"), "idle-eligible");
    }
    // The first cycle's beat comes after its benchmark step; a hardware scan then wakes the next
    // cycle, whose refresh comes after its benchmark step.
    ASSERT_TRUE(eventually([&] { return bench.beats() > 0; }, 60s)) << agent->transcript();
    bench.verb("hardware-scan");
    ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "capabilities-refreshed", 30s))
        << agent->transcript();
    const auto events = events_named(*agent, "host-bandwidth-");
    if (contributes) {
      // Measured and submitted once: a fresh measurement is not taken again.
      EXPECT_EQ(events.size(), 2u) << agent->transcript();
      EXPECT_EQ(bench.benchmark_ids(), std::vector<std::string>{"kelvo.host-expert-bandwidth/1"});
    } else {
      EXPECT_TRUE(events.empty()) << agent->transcript();
      EXPECT_TRUE(bench.benchmark_ids().empty());
    }
    agent->signal(SIGTERM);
    EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "drain-complete", 15s));
  }
}

TEST(DaemonBenchmark, StopInTheMiddleOfAMeasurementDrainsAndLeavesNoFile) {
  BenchmarkNode bench(true);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, bench.node.state_dir.c_str(), IN_CREATE), 0);
  auto agent = bench.start({{"KELVO_DISK_BENCHMARK_ENABLED", "1"}});
  // The idle run of the first cycle creates its file; the stop comes as soon as it is there.
  bool created = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!created && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name).starts_with(".kelvo-disk-benchmark-")) {
        created = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  ASSERT_TRUE(created) << agent->transcript();
  EXPECT_EQ(phase_of(bench, "diskBenchmark"), "running");
  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  auto failed = kelvo_test::until_daemon_event(*agent, "disk-benchmark-failed", 10s);
  ASSERT_TRUE(failed) << agent->transcript();
  EXPECT_EQ(failed->at("error"), "the measurement was abandoned: the daemon is stopping");
  ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "drain-complete", 10s)) << agent->transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_TRUE(bench.benchmark_files().empty());
  EXPECT_TRUE(bench.benchmark_ids().empty());
}

// This build hands collection shards back ("collection-unsupported"), so a teach consent must not
// offer the collection runner: a hub that offers only advertised runners then never grants a
// shard, and one that grants it anyway has it refused before anything is accepted or released.
TEST(DaemonBenchmark, TeachOnOffersNoCollectionRunnerAndTakesNoShard) {
  BenchmarkNode bench(true);
  bench.write_policy(R"("enabled":true,"teach":true)");
  const auto keyring =
      bench.node.agent({"seal", "keyring", "init"}, {{"HOME", bench.node.root.path().string()}});
  ASSERT_EQ(keyring.status, 0) << keyring.err;
  const std::string collection = kelvo_agent_core::runner::collection_embed_runner_digest();
  const auto claims = [&] {
    std::vector<kelvo_test::HubRequest> seen;
    for (auto& request : bench.node.hub.requests()) {
      if (request.path == "/v1/agent/assignments/claim") seen.push_back(std::move(request));
    }
    return seen;
  };
  auto agent = bench.start();
  ASSERT_TRUE(eventually([&] { return bench.beats() > 0; }, 60s)) << agent->transcript();
  // From now on every beat asks for a claim, and the hub holds a shard for a collection node.
  const std::string grant = kelvo_test::work_fixture::grant_json(
      "shard", "module", rfc3339_in(std::chrono::minutes(10)), collection);
  bench.node.hub.script({.method = "POST",
                         .path = "/v1/agent/assignments/claim",
                         .status = 200,
                         .body = grant,
                         .once = true,
                         .for_runner = collection});
  bench.node.hub.script({.method = "POST",
                         .path = std::string(kHeartbeat),
                         .status = 202,
                         .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                                 R"("receivedAt":")" +
                                 rfc3339_in({}) + R"(","availableUntil":")" +
                                 rfc3339_in(std::chrono::minutes(5)) +
                                 R"(","claimRequested":true})"});
  const std::size_t before = claims().size();
  ASSERT_TRUE(eventually([&] { return claims().size() >= before + 2; }, 60s))
      << agent->transcript();
  for (const auto& request : bench.node.hub.requests()) {
    if (request.path == kHeartbeat) {
      const json::value body = json::parse(request.body);
      for (const auto& digest : body.at("capabilities").at("certifiedRunnerDigests").as_array()) {
        EXPECT_NE(digest.as_string(), collection);
      }
    }
    EXPECT_FALSE(request.path.starts_with("/v1/agent/assignments/release")) << request.path;
  }
  // Every claim was answered with no work: the shard was never offered.
  for (const auto& claim : claims()) EXPECT_EQ(claim.status, 204);

  // A hub that grants the shard regardless: refused as not advertised, and not handed back.
  bench.node.hub.script({.method = "POST",
                         .path = "/v1/agent/assignments/claim",
                         .status = 200,
                         .body = grant,
                         .once = true});
  auto refused = kelvo_test::until_daemon_event(*agent, "grant-incompatible", 60s);
  ASSERT_TRUE(refused) << agent->transcript();
  EXPECT_EQ(refused->at("error"), "TeachConsentWithdrawn");
  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "drain-complete", 15s));
  for (const auto& request : bench.node.hub.requests()) {
    EXPECT_FALSE(request.path.starts_with("/v1/agent/assignments/release")) << request.path;
    EXPECT_FALSE(request.path.starts_with("/v1/agent/assignments/acknowledge")) << request.path;
  }
  EXPECT_TRUE(events_named(*agent, "collection-unsupported").empty()) << agent->transcript();
}

}  // namespace daemon_benchmark_test
