// The daemon's work across a job's end, a crash and a stop: the real executable on the desktop
// fixture runs the text statistics module that the fake hub hands out over TLS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/journal/journal_file.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/child_start_state.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "support/proc_scan.hpp"
#include "work_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace kelvo_test::work_fixture;
using kelvo_test::RunningProcess;

constexpr std::string_view kClaim = "/v1/agent/assignments/claim";
constexpr std::string_view kAcknowledge = "/v1/agent/assignments/acknowledge";
constexpr std::string_view kRelease = "/v1/agent/assignments/release";
constexpr std::string_view kResults = "/v1/agent/wasm-results";
constexpr std::string_view kHeartbeat = "/v1/agent/heartbeat";

// One WebAssembly job for a node that contributes: the hub hands it out on the first claim only
// and answers everything about it at once, unless a test holds a route.
struct WorkNode {
  kelvo_test::Node node;
  std::string module = bytes_of(kFixtures / "c" / "text_stats.wasm");
  std::string input = "one two three four five six seven\neight nine ten\n";
  std::string grant = grant_json(input, module, rfc3339_in(std::chrono::minutes(10)),
                                 kelvo_agent_core::runner::wasm_batch_runner_digest());

  // With `hand_out` false nothing is handed out until the test, having changed the job, says so.
  explicit WorkNode(bool hand_out = true) {
    answer_everything();
    if (hand_out) this->hand_out();
  }

  // The first claim gets the job.
  void hand_out() const {
    node.hub.script({.method = "POST",
                     .path = std::string(kClaim),
                     .status = 200,
                     .body = grant,
                     .once = true});
  }

  // The job may run for `seconds`.
  void allow_runtime(std::uint64_t seconds) {
    auto record = json::parse(grant).as_object();
    record.at("policy").as_object()["maxRuntimeSeconds"] = seconds;
    grant = json::serialize(record);
  }

  std::string artifact_path() const { return "/v1/agent/artifacts/" + digest_of(input); }

  // Standing answers: the session, beats, the job's routes and releases; claims find nothing.
  void answer_everything() const {
    script_work(node.hub, grant, input, module, input, module);
    node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 204});
    node.hub.script({.method = "POST",
                     .path = std::string(kRelease),
                     .status = 202,
                     .body = R"({"schemaVersion":"kelvo.contracts/1","status":"released"})"});
  }

  // The hub takes the request on `path` and never answers it.
  void hold(const std::string& method, std::string_view path) const {
    node.hub.script(
        {.method = method, .path = std::string(path), .status = 200, .stall = "headers"});
  }

  std::unique_ptr<RunningProcess> start(std::string_view paced_seconds) const {
    return node.start({{"KELVO_RUNNER_MIN_EXECUTION_SECONDS", std::string(paced_seconds)}});
  }

  std::vector<kelvo_test::HubRequest> requests_to(std::string_view path) const {
    std::vector<kelvo_test::HubRequest> found;
    for (auto& request : node.hub.requests()) {
      if (request.path == path) found.push_back(std::move(request));
    }
    return found;
  }

  std::optional<kelvo_agent::journal::WorkJournal> journal() const {
    auto loaded = kelvo_agent::journal::load(node.state_dir / "journal.json");
    return loaded ? *loaded : std::nullopt;
  }

  // The running assignment the status answer shows; empty for none, or before the socket is up.
  std::string executing() const {
    try {
      const auto status = kelvo_test::control_status(node.socket_path);
      const auto& id = status.at("executingAssignmentId");
      return id.is_string() ? std::string(id.as_string()) : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }
};

bool offered(const WorkNode& work) {
  const auto held = work.journal();
  return held && std::holds_alternative<kelvo_agent::journal::OfferedPhase>(held->phase);
}

json::array leases_of(const kelvo_test::HubRequest& beat) {
  return json::parse(beat.body).at("offer").at("leases").as_array();
}

// The events named `name` among the lines read so far.
std::vector<json::object> events_in(const RunningProcess& agent, std::string_view name) {
  return kelvo_test::daemon_events_read(agent,
                                        [name](std::string_view read) { return read == name; });
}

// Once the hub has the result, the offer no longer holds the job's reservation and the status no
// longer shows it running; the beats during the run did list it.
TEST(DaemonWork, AcceptedResultLeavesNoLeaseInTheNextBeat) {
  WorkNode work;
  // Long enough for a beat during the run.
  auto agent = work.start("7");
  ASSERT_TRUE(eventually([&] { return !work.requests_to(kResults).empty(); }, 90s))
      << agent->transcript();
  const auto beats_by_then = work.requests_to(kHeartbeat).size();
  ASSERT_TRUE(eventually([&] { return work.requests_to(kHeartbeat).size() > beats_by_then; }, 15s))
      << agent->transcript();

  const auto beats = work.requests_to(kHeartbeat);
  bool listed_during_run = false;
  for (std::size_t i = 0; i < beats_by_then; ++i) {
    for (const auto& lease : leases_of(beats[i])) {
      listed_during_run = listed_during_run || (lease.at("kind") == "wasm-batch" &&
                                                lease.at("assignmentId") == kAssignment.data());
    }
  }
  EXPECT_TRUE(listed_during_run) << "no beat during the run listed the job";
  EXPECT_EQ(leases_of(beats.at(beats_by_then)), json::array());
  EXPECT_EQ(work.executing(), "");
  EXPECT_FALSE(work.journal());

  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_NE(agent->transcript().find(R"("status":"accepted")"), std::string::npos)
      << agent->transcript();
}

// A daemon killed anywhere between the claim and the result finishes the journalled job after
// its restart: one result, no second claim, and a clean stop afterwards.
TEST(DaemonWork, KilledJobFinishesOnceAfterARestart) {
  struct Case {
    const char* name;
    const char* held_method;  // the route the hub holds while the daemon is killed; none: mid-run
    std::string_view held_path;
    const char* paced;
  };
  const Case cases[] = {
      {"after the claim, its input download held", "GET", "", "0"},
      {"after the acknowledgement, its answer held", "POST", kAcknowledge, "0"},
      {"mid-run", nullptr, "", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkNode work;
    const std::string held_path = c.held_method == nullptr ? std::string()
                                  : c.held_path.empty()    ? work.artifact_path()
                                                           : std::string(c.held_path);
    if (c.held_method != nullptr) work.hold(c.held_method, held_path);
    auto first = work.start(c.paced);
    const bool reached = c.held_method != nullptr
                             ? eventually([&] { return !work.requests_to(held_path).empty(); }, 90s)
                             : eventually([&] { return work.executing() == kAssignment; }, 90s);
    ASSERT_TRUE(reached) << first->transcript();
    first->signal(SIGKILL);
    ASSERT_EQ(first->wait(10s), 128 + SIGKILL);
    ASSERT_TRUE(offered(work)) << first->transcript();

    work.answer_everything();
    auto second = work.start("0");
    ASSERT_TRUE(
        eventually([&] { return !work.requests_to(kResults).empty() && !work.journal(); }, 90s))
        << second->transcript();
    second->signal(SIGTERM);
    EXPECT_TRUE(kelvo_test::until_daemon_event(*second, "shutdown", 15s)) << second->transcript();
    EXPECT_EQ(second->wait(10s), 0) << second->transcript();

    EXPECT_EQ(work.requests_to(kResults).size(), 1U);
    EXPECT_EQ(work.requests_to(kClaim).size(), 1U);
    EXPECT_TRUE(work.requests_to(kRelease).empty());
    EXPECT_NE(second->transcript().find(R"("status":"accepted")"), std::string::npos)
        << second->transcript();
    EXPECT_TRUE(events_in(*second, "claimed").empty());
  }
}

// An error the run ends with leaves the offer journalled: the drain hands nothing back, and the
// next start resumes the job and submits its one result.
TEST(DaemonWork, AnErrorExitKeepsTheOfferForTheNextStart) {
  WorkNode work;
  work.node.hub.script({.method = "POST",
                        .path = std::string(kAcknowledge),
                        .status = 503,
                        .body = R"({"code":"unavailable"})",
                        .once = true});
  auto first = work.start("0");
  ASSERT_TRUE(kelvo_test::until_daemon_event(*first, "drain-complete", 90s)) << first->transcript();
  EXPECT_EQ(first->wait(10s), 1) << first->transcript();
  EXPECT_TRUE(offered(work)) << first->transcript();
  EXPECT_TRUE(work.requests_to(kRelease).empty());
  EXPECT_TRUE(events_in(*first, "released").empty());

  auto second = work.start("0");
  ASSERT_TRUE(
      eventually([&] { return !work.requests_to(kResults).empty() && !work.journal(); }, 90s))
      << second->transcript();
  second->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*second, "shutdown", 15s)) << second->transcript();
  EXPECT_EQ(second->wait(10s), 0) << second->transcript();
  EXPECT_EQ(work.requests_to(kResults).size(), 1U);
  EXPECT_EQ(work.requests_to(kClaim).size(), 1U);
  EXPECT_EQ(work.requests_to(kAcknowledge).size(), 2U);
  EXPECT_TRUE(work.requests_to(kRelease).empty());
}

// A journal that can no longer be written ends the run as a broken file does, and keeps the
// offer as the last good write left it: nothing is handed back, and the next start, with the file
// mended, resumes the job and submits its one result.
TEST(DaemonWork, AJournalThatCannotBeWrittenEndsTheRunAndKeepsTheOffer) {
  WorkNode work;
  // The acknowledgement comes late, so the journal can be taken away while it is on its way.
  work.node.hub.script({.method = "POST",
                        .path = std::string(kAcknowledge),
                        .status = 202,
                        .body = R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged"})",
                        .delay_seconds = 6,
                        .once = true});
  const fs::path journal = work.node.state_dir / "journal.json";
  const fs::path saved = work.node.state_dir.parent_path() / "journal.saved";
  auto first = work.start("0");
  ASSERT_TRUE(eventually([&] { return offered(work); }, 90s)) << first->transcript();
  // Its next write cannot replace a directory that holds something.
  fs::rename(journal, saved);
  fs::create_directory(journal);
  std::ofstream(journal / "held") << "x";
  // The drain stops at the broken journal too: it submits and hands back nothing.
  EXPECT_EQ(first->wait(90s), 1) << first->transcript();
  EXPECT_TRUE(work.requests_to(kRelease).empty()) << first->transcript();
  EXPECT_TRUE(events_in(*first, "released").empty());

  fs::remove_all(journal);
  fs::rename(saved, journal);
  auto second = work.start("0");
  ASSERT_TRUE(
      eventually([&] { return !work.requests_to(kResults).empty() && !work.journal(); }, 90s))
      << second->transcript();
  second->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*second, "shutdown", 15s)) << second->transcript();
  EXPECT_EQ(second->wait(10s), 0) << second->transcript();
  EXPECT_EQ(work.requests_to(kResults).size(), 1U);
  EXPECT_EQ(work.requests_to(kClaim).size(), 1U);
  EXPECT_TRUE(work.requests_to(kRelease).empty());
}

// A stop leaves the running job to end itself within the drain: work not yet running is handed
// back by the drain, a paced run is cancelled and handed back, and a result already on its way is
// delivered once. Each within the ten seconds of the stop.
TEST(DaemonWork, StopDuringTheJobEndsItWithinTheDrain) {
  enum class Phase { Preparing, Running, Submitting };
  struct Case {
    const char* name;
    Phase phase;
  };
  const Case cases[] = {
      {"input download held", Phase::Preparing},
      {"paced run", Phase::Running},
      {"result on its way", Phase::Submitting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkNode work;
    if (c.phase == Phase::Preparing) work.hold("GET", work.artifact_path());
    if (c.phase == Phase::Submitting) {
      work.node.hub.script({.method = "POST",
                            .path = std::string(kResults),
                            .status = 202,
                            .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                                    R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})",
                            .delay_seconds = 3});
    }
    auto agent = work.start(c.phase == Phase::Running ? "30" : "0");
    const std::function<bool()> reached[] = {
        [&] { return !work.requests_to(work.artifact_path()).empty(); },
        [&] { return work.executing() == kAssignment; },
        [&] { return !work.requests_to(kResults).empty(); },
    };
    ASSERT_TRUE(eventually(reached[static_cast<int>(c.phase)], 90s)) << agent->transcript();

    const auto signalled = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    std::vector<std::string> seen;
    const auto complete = kelvo_test::until_daemon_event(*agent, "drain-complete", 15s, &seen);
    ASSERT_TRUE(complete) << agent->transcript();
    // Ten seconds is the promise; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 11s);
    EXPECT_EQ(complete->at("stepsTimedOut"), json::array());
    EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 5s, &seen));
    EXPECT_EQ(agent->wait(10s), 0) << agent->transcript();
    EXPECT_FALSE(work.journal());

    const auto releases = work.requests_to(kRelease);
    const auto cancelled = std::find(seen.begin(), seen.end(), "execution-cancelled");
    const auto released = std::find(seen.begin(), seen.end(), "released");
    if (c.phase == Phase::Submitting) {
      EXPECT_EQ(work.requests_to(kResults).size(), 1U);
      EXPECT_TRUE(releases.empty());
      EXPECT_EQ(cancelled, seen.end());
      EXPECT_NE(agent->transcript().find(R"("status":"accepted")"), std::string::npos)
          << agent->transcript();
      continue;
    }
    EXPECT_TRUE(work.requests_to(kResults).empty());
    ASSERT_EQ(releases.size(), 1U);
    EXPECT_EQ(text_at(json::parse(releases[0].body).as_object(), "reason"), "shutdown");
    ASSERT_NE(released, seen.end()) << agent->transcript();
    const auto released_events = events_in(*agent, "released");
    ASSERT_EQ(released_events.size(), 1U);
    EXPECT_EQ(released_events[0].at("cause"), "shutdown");
    EXPECT_EQ(cancelled != seen.end(), c.phase == Phase::Running) << agent->transcript();
    if (c.phase == Phase::Running) {
      EXPECT_LT(cancelled, released);
      const auto cancelled_events = events_in(*agent, "execution-cancelled");
      ASSERT_EQ(cancelled_events.size(), 1U);
      EXPECT_EQ(cancelled_events[0].at("cause"), "shutdown");
    }
  }
}

}  // namespace

namespace {

// A hub that stops answering anything while a job runs: the stop cancels the run, and every
// step that waits on the hub gets only what the budget left of the ten seconds after keeping a
// moment for the local steps, so the drain completes within the ten seconds of the signal.
TEST(DaemonWork, AStopWithTheHubFrozenEndsWithinTheBudget) {
  WorkNode work;
  auto agent = work.start("30");
  ASSERT_TRUE(eventually([&] { return work.executing() == kAssignment; }, 90s))
      << agent->transcript();
  work.node.hub.freeze();

  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  std::vector<std::string> seen;
  const auto complete = kelvo_test::until_daemon_event(*agent, "drain-complete", 15s, &seen);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(complete) << agent->transcript();
  const auto since = complete->at("sinceSignalMilliseconds").to_number<std::int64_t>();
  RecordProperty("sinceSignalMilliseconds", static_cast<int>(since));
  EXPECT_LE(since, 10'000) << agent->transcript();
  // The daemon counts from the signal; the test's own clock adds the signal's delivery.
  EXPECT_LT(took, 10'500ms);
  // The offer is still the hub's to hear of: the drain abandoned its release, and the farewell.
  EXPECT_EQ(complete->at("stepsTimedOut"), (json::array{"release-offered-journal", "farewell"}))
      << agent->transcript();
  EXPECT_TRUE(offered(work)) << agent->transcript();
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 5s, &seen));
  EXPECT_EQ(agent->wait(10s), 0) << agent->transcript();
}

}  // namespace

namespace {

// A native job whose tool prints what the kernel says of its own signals and descriptor limit.
// The daemon raises its soft descriptor limit at its start and supervises the runner child from a
// pool thread that blocks every signal; none of that reaches the tool, two starts below it.
TEST(DaemonWork, ANativeToolStartsWithDefaultSignalsAndTheLimitTheDaemonStartedWith) {
  kelvo_test::Node node;
  const std::string tool = "/usr/bin/grep";
  const std::string spec =
      R"({"schemaVersion":"kelvo.native-job-spec/1","tool":{"name":"grep","sha256":")" +
      digest_of(bytes_of(tool)) + R"("},"argv":)" + std::string(kelvo_test::kChildStartStateArgs) +
      R"(,"outputCapture":"stdout"})";
  const std::string input = "x";
  auto grant = json::parse(grant_json(input, spec, rfc3339_in(std::chrono::minutes(10)),
                                      kelvo_agent_core::runner::native_batch_runner_digest()))
                   .as_object();
  grant["nativeSpecDigest"] = grant["wasmModuleDigest"];
  grant["nativeSpecSizeBytes"] = grant["wasmModuleSizeBytes"];
  grant.erase("wasmModuleDigest");
  grant.erase("wasmModuleSizeBytes");
  script_work(node.hub, json::serialize(grant), input, spec, input, spec);
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/assignments/claim",
                   .status = 200,
                   .body = json::serialize(grant),
                   .once = true});
  node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 204});
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/native-results",
                   .status = 202,
                   .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                           R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})"});
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"nativeJobs":true})";
  const auto tools = node.state_dir / "native-tools.json";
  std::ofstream(tools) << R"({"tools":[{"name":"grep","path":")" << tool << R"("}]})";
  fs::permissions(tools, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);

  // The daemon starts with a soft limit below the hard one, as a login session gives it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 2U);
  const rlim_t started = std::min<rlim_t>(limit.rlim_max - 1, 512);
  const rlimit lowered{started, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto agent = node.start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  const auto results = [&] {
    std::vector<kelvo_test::HubRequest> found;
    for (auto& request : node.hub.requests()) {
      if (request.path == "/v1/agent/native-results") found.push_back(std::move(request));
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !results().empty(); }, 90s)) << agent->transcript();
  const auto body = json::parse(results().front().body).as_object();
  const auto output = kelvo_support::base64::decode_standard(body.at("outputBase64").as_string());
  ASSERT_TRUE(output);
  const auto seen = kelvo_test::child_start_state(std::string(output->begin(), output->end()));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"SigBlk:", "0000000000000000"},
                                                       {"SigIgn:", "0000000000000000"},
                                                       {"limit", std::to_string(started)}}))
      << agent->transcript();

  agent->signal(SIGTERM);
  EXPECT_TRUE(kelvo_test::until_daemon_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0) << agent->transcript();
}

}  // namespace

namespace {

// A runner child dies with the process that started it, a kill -9 included, and so does the
// tool a native child started: after a restart the assignment is at work in one child, never
// beside one that the killed process left. The run is paced (or the tool sleeps) far past the
// waits below, so a child left behind is still there to be seen.
TEST(DaemonWork, ARunnerChildEndsWithTheProcessKilledUnderIt) {
  enum class Runner { Daemon, RunOnce };
  struct Case {
    const char* name;
    Runner runner;
    bool native;
  };
  const Case cases[] = {
      {"the daemon, a paced WebAssembly run", Runner::Daemon, false},
      {"run-once, a paced WebAssembly run", Runner::RunOnce, false},
      {"the daemon, a native tool that sleeps", Runner::Daemon, true},
  };
  const std::string child_command = "execute-assigned-workload-child";
  // Unlike any other process on the machine: the sleeping tool's one argument.
  const std::string tool_marker = "173.931";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkNode work(false);
    work.allow_runtime(600);
    if (c.native) {
      const std::string tool = "/usr/bin/sleep";
      const std::string spec =
          R"({"schemaVersion":"kelvo.native-job-spec/1","tool":{"name":"sleep","sha256":")" +
          digest_of(bytes_of(tool)) + R"("},"argv":[")" + tool_marker +
          R"("],"outputCapture":"stdout"})";
      auto grant = json::parse(work.grant).as_object();
      grant["runnerDigest"] = kelvo_agent_core::runner::native_batch_runner_digest();
      grant["nativeSpecDigest"] = digest_of(spec);
      grant["nativeSpecSizeBytes"] = spec.size();
      grant.erase("wasmModuleDigest");
      grant.erase("wasmModuleSizeBytes");
      work.grant = json::serialize(grant);
      work.module = spec;
      std::ofstream(work.node.policy_path, std::ios::trunc)
          << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
          << R"("onlyOnAc":false,"minBatteryPercent":0,"nativeJobs":true})";
      const auto tools = work.node.state_dir / "native-tools.json";
      std::ofstream(tools) << R"({"tools":[{"name":"sleep","path":")" << tool << R"("}]})";
      fs::permissions(tools, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    work.answer_everything();
    work.hand_out();
    const std::string paced = c.native ? "0" : "240";
    const auto start = [&]() -> std::unique_ptr<RunningProcess> {
      if (c.runner == Runner::Daemon) return work.start(paced);
      auto env = work.node.env();
      env["KELVO_RUNNER_MIN_EXECUTION_SECONDS"] = paced;
      return std::make_unique<RunningProcess>(
          kelvo_test::kAgent, std::vector<std::string>{kelvo_test::kAgent.string(), "run-once"},
          env);
    };
    // The one child `runner` has at work, once it has one.
    const auto child_of = [&](const RunningProcess& runner) {
      pid_t child = 0;
      const bool found = eventually(
          [&] {
            const auto children = kelvo_test::children_with_argument(runner.pid(), child_command);
            if (children.size() == 1) child = children.front();
            return child != 0 && (!c.native || kelvo_test::process_with_argument(tool_marker));
          },
          90s);
      return found ? child : 0;
    };
    const auto still_at_work = [&](pid_t child) {
      return kelvo_test::process_running(child) &&
             kelvo_test::read_proc_file("/proc/" + std::to_string(child) + "/cmdline")
                     .find(child_command) != std::string::npos;
    };

    auto first = start();
    const pid_t left = child_of(*first);
    ASSERT_NE(left, 0) << first->transcript();
    first->signal(SIGKILL);
    ASSERT_EQ(first->wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !still_at_work(left); }, 30s))
        << "the runner child outlived the process that started it";
    if (c.native) {
      EXPECT_TRUE(eventually([&] { return !kelvo_test::process_with_argument(tool_marker); }, 30s))
          << "the native tool outlived the runner child";
    }
    ASSERT_TRUE(offered(work)) << first->transcript();

    auto second = start();
    const pid_t working = child_of(*second);
    ASSERT_NE(working, 0) << second->transcript();
    EXPECT_FALSE(still_at_work(left)) << "two children at work on one assignment";
    EXPECT_EQ(kelvo_test::children_with_argument(second->pid(), child_command).size(), 1U);
    second->signal(SIGKILL);
    ASSERT_EQ(second->wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !still_at_work(working); }, 30s));
    EXPECT_TRUE(eventually([&] { return !kelvo_test::process_with_argument(tool_marker); }, 30s));
  }
}

}  // namespace
