// A stop while one of the daemon's writes hangs in fsync, on a file system whose fsync does not
// return (a FUSE file system this test serves, as a hung mount would): the process ends within
// the drain's budget and a short grace of the signal whatever waits on that write, and the next
// start, the file system mended, takes up what the stop left as it does after a kill.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "support/needs.hpp"
#include "support/stalling_fs.hpp"
#include "work_fixture.hpp"

namespace {

namespace stuck_write {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace kelvo_test::work_fixture;
using kelvo_test::RunningProcess;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClaim = "/v1/agent/assignments/claim";
constexpr std::string_view kResults = "/v1/agent/wasm-results";
// The drain's budget of ten seconds and a short grace, from the signal to the process's end.
constexpr auto kStopBar = 12s;

// The exit status once the daemon ends within `limit` of now, its output read meanwhile; -1 if it
// does not.
int exit_within(RunningProcess& agent, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!agent.next_line(20ms)) std::this_thread::sleep_for(5ms);
    if (const int status = agent.wait(0ms); status != -1) return status;
    if (Clock::now() > deadline) return -1;
  }
}

// A node whose journal or policy lies on the hung file system, with one WebAssembly job the hub
// hands out on the first claim only.
struct HungNode {
  kelvo_test::Node node;
  fs::path backing = node.root.path() / "hung-backing";
  fs::path hung = node.root.path() / "hung";
  std::optional<kelvo_test::StallingFs> stalling;
  std::string module = bytes_of(kFixtures / "c" / "text_stats.wasm");
  std::string input = "one two three four five six seven\neight nine ten\n";

  // Mounts the file system; the reason when it cannot be mounted here.
  std::optional<std::string> mount() {
    if (auto why = kelvo_test::StallingFs::unavailable()) return why;
    for (const auto& dir : {backing, hung}) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    try {
      stalling.emplace(backing, hung);
    } catch (const std::exception& failed) {
      return failed.what();
    }
    return std::nullopt;
  }

  // The session and the beats; claims find nothing, or the one job first with `with_job`.
  void answer(bool with_job) const {
    const std::string grant = grant_json(input, module, rfc3339_in(std::chrono::minutes(10)),
                                         kelvo_agent_core::runner::wasm_batch_runner_digest());
    script_work(node.hub, grant, input, module, input, module);
    node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 204});
    if (!with_job) return;
    node.hub.script({.method = "POST",
                     .path = std::string(kClaim),
                     .status = 200,
                     .body = grant,
                     .once = true});
  }

  std::unique_ptr<RunningProcess> start(const std::map<std::string, std::string>& extra) const {
    auto values = node.env();
    for (const auto& [name, value] : extra) values[name] = value;
    return kelvo_test::owner_node::start_on_desktop(values, true);
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t found = 0;
    for (const auto& request : node.hub.requests()) found += request.path == path;
    return found;
  }

  std::optional<kelvo_agent::journal::WorkJournal> journal() const {
    auto loaded = kelvo_agent::journal::load(backing / "journal.json");
    return loaded ? *loaded : std::nullopt;
  }

  bool offered() const {
    const auto held = journal();
    return held && std::holds_alternative<kelvo_agent::journal::OfferedPhase>(held->phase);
  }

  std::string executing() const {
    try {
      const auto status = kelvo_test::control_status(node.socket_path);
      const auto& id = status.at("executingAssignmentId");
      return id.is_string() ? std::string(id.as_string()) : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }

  json::object ask(const json::object& request, std::chrono::seconds limit) const {
    auto answer = kelvo_agent::control_client::request(node.socket_path, request, limit, 1 << 20);
    return answer && answer->is_object() ? answer->as_object() : json::object{};
  }
};

// What waits on the hung write, how the test gets a write there, and how the process then ends.
struct Case {
  const char* name;
  bool with_job;
  // The daemon's environment beyond the node's.
  std::function<std::map<std::string, std::string>(const HungNode&)> paths;
  // Runs once the daemon has bound its socket: ends once a write hangs on the file system.
  std::function<void(HungNode&, RunningProcess&)> hang;
  // What the end names as still waited for, and the exit status.
  std::string waiting_on;
  int status;
  // After the next start: whether it took up what the stop left.
  std::function<void(HungNode&, RunningProcess&)> recovered;
};

// A control client left waiting on the daemon; joined however the test ends.
struct Asker {
  std::thread thread;
  Asker& operator=(std::thread started) {
    thread = std::move(started);
    return *this;
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Asker() { join(); }
};

TEST(StuckWriteDaemon, AStopEndsWithinTheBudgetWhateverWaitsOnAHungWriteAndTheNextStartRecovers) {
  Asker asker;
  const Case cases[] = {
      {"the cycle's journal store of the job's result", true,
       [](const HungNode& hung) {
         return std::map<std::string, std::string>{
             {"KELVO_AGENT_JOURNAL_PATH", (hung.hung / "journal.json").string()},
             {"KELVO_RUNNER_MIN_EXECUTION_SECONDS", "4"}};
       },
       [](HungNode& hung, RunningProcess& agent) {
         // The offer is journalled and the job runs: the result's store is the write that hangs.
         ASSERT_TRUE(eventually(
             [&] { return hung.offered() && hung.executing() == std::string(kAssignment); }, 90s))
             << agent.transcript();
         hung.stalling->stall_fsyncs();
         ASSERT_TRUE(eventually([&] { return hung.stalling->stalled() > 0; }, 60s))
             << agent.transcript();
         EXPECT_TRUE(hung.offered());
       },
       "the run", 1,
       [](HungNode& hung, RunningProcess& agent) {
         ASSERT_TRUE(
             eventually([&] { return hung.requests_to(kResults) > 0 && !hung.journal(); }, 90s))
             << agent.transcript();
         EXPECT_EQ(hung.requests_to(kClaim), 1U) << "the offer was taken up, not claimed again";
         EXPECT_EQ(hung.requests_to(kResults), 1U);
       }},
      {"a policy write of a control verb", false,
       [](const HungNode& hung) {
         fs::copy_file(hung.node.policy_path, hung.backing / "policy.json");
         return std::map<std::string, std::string>{
             {"KELVO_CONTRIBUTION_POLICY_PATH", (hung.hung / "policy.json").string()}};
       },
       [&asker](HungNode& hung, RunningProcess& agent) {
         const auto read =
             hung.ask({{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "policy-read"}}, 10s);
         ASSERT_EQ(read.at("status"), "ok") << json::serialize(read) << agent.transcript();
         hung.stalling->stall_fsyncs();
         const json::object write{
             {"schemaVersion", "kelvo.agent-control/1"},
             {"verb", "policy-write"},
             {"policy", json::object{{"enabled", true},
                                     {"idleSeconds", 120},
                                     {"onlyOnAc", false},
                                     {"minBatteryPercent", 30},
                                     {"expectedRevision", read.at("policy").at("revision")},
                                     {"expectedIdentity", read.at("policyIdentity")}}}};
         // Its answer never comes: the daemon ends under it.
         asker = std::thread([socket = hung.node.socket_path, write] {
           static_cast<void>(kelvo_agent::control_client::request(socket, write, 30s, 1 << 20));
         });
         ASSERT_TRUE(eventually([&] { return hung.stalling->stalled() > 0; }, 60s))
             << agent.transcript();
       },
       "verb pools", 0,
       [](HungNode& hung, RunningProcess& agent) {
         const auto read =
             hung.ask({{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "policy-read"}}, 10s);
         EXPECT_EQ(read.at("status"), "ok") << json::serialize(read) << agent.transcript();
         EXPECT_EQ(read.at("policy").at("idleSeconds"), 0) << "the hung write never landed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HungNode hung;
    const auto unmountable = hung.mount();
    KELVO_NEED(!unmountable, "no FUSE file system can be mounted here: " << *unmountable);
    hung.answer(c.with_job);
    const auto paths = c.paths(hung);

    auto first = hung.start(paths);
    ASSERT_TRUE(kelvo_test::until_daemon_event(*first, "control-socket-bound", 60s))
        << first->transcript();
    c.hang(hung, *first);
    if (::testing::Test::HasFatalFailure()) return;

    const auto signalled = Clock::now();
    first->signal(SIGTERM);
    const int status = exit_within(*first, kStopBar + 20s);
    const auto took = Clock::now() - signalled;
    ASSERT_NE(status, -1) << "still running 32 s after the signal\n" << first->transcript();
    EXPECT_LT(took, kStopBar) << first->transcript();
    RecordProperty(
        std::string("stopMilliseconds ") + c.name,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(status, c.status) << first->transcript();
    const auto abandoned = kelvo_test::daemon_events_read(
        *first, [](std::string_view name) { return name == "shutdown-abandoned"; });
    ASSERT_EQ(abandoned.size(), 1U) << first->transcript();
    EXPECT_EQ(abandoned.front().at("waitingOn"), c.waiting_on.c_str());
    asker.join();

    // The mount mended, the next start takes up what the stop left.
    hung.stalling->release();
    auto second = hung.start(paths);
    ASSERT_TRUE(kelvo_test::until_daemon_event(*second, "control-socket-bound", 60s))
        << second->transcript();
    c.recovered(hung, *second);
    second->signal(SIGTERM);
    EXPECT_TRUE(kelvo_test::until_daemon_event(*second, "shutdown", 15s)) << second->transcript();
    EXPECT_EQ(exit_within(*second, 10s), 0) << second->transcript();
  }
}

}  // namespace stuck_write

}  // namespace
