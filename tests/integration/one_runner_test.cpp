// One runner per node: beside a running daemon, `run-once` and a second `run` on the same state
// refuse before they ask the hub anything, bind anything or touch the journal, and say which
// daemon holds the state; once it has stopped, `run-once` works the job. A hold that cannot be
// taken names its file and why.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/daemon_events.hpp"
#include "work_fixture.hpp"

namespace {

namespace one_runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelvo_test::work_fixture;

constexpr std::string_view kClaim = "/v1/agent/assignments/claim";

TEST(OneRunner, RunOnceAndASecondRunRefuseBesideTheDaemonAndNameIt) {
  kelvo_test::Node node;
  const std::string module = bytes_of(kFixtures / "c" / "text_stats.wasm");
  const std::string input = "one two three\nfour five\n";
  const std::string grant = grant_json(input, module, rfc3339_in(std::chrono::minutes(10)),
                                       kelvo_agent_core::runner::wasm_batch_runner_digest());
  script_work(node.hub, grant, input, module, input, module);
  node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 204});
  // An hour between cycles: after its first claim the daemon asks the hub nothing more.
  auto daemon = node.start({{"KELVO_RUN_CYCLE_SECONDS", "3600"}});
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& request : node.hub.requests()) {
          if (request.path == kClaim) return true;
        }
        return false;
      },
      60s))
      << daemon->transcript();
  ASSERT_TRUE(kelvo_test::until_daemon_event(*daemon, "control-socket-bound", 30s))
      << daemon->transcript();
  // From now on a claim would get the job.
  node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 200, .body = grant});
  const auto asked_before = node.hub.requests().size();
  const std::string held_by = "the node's state at " + node.state_path.string() +
                              " is held by a daemon (pid " + std::to_string(daemon->pid()) +
                              ", control socket " + node.socket_path.string() + "): ";

  const auto once = node.agent({"run-once"});
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.err, "Error: \"" + held_by +
                          "run-once works a node only while nothing else runs on it, so it "
                          "claimed nothing and changed nothing\"\n");

  const fs::path other_run = node.root.path() / "other-run";
  fs::create_directory(other_run);
  fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
  const auto second = node.agent(
      {"run"}, {{"KELVO_AGENT_CONTROL_SOCKET_PATH", (other_run / "control.sock").string()}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "") << "it began its run";
  EXPECT_EQ(second.err, "Error: \"" + held_by +
                            "one runner works a node at a time, so this daemon did not "
                            "start\"\n");
  EXPECT_TRUE(fs::is_empty(other_run)) << "it bound its socket";

  // Neither opened a session, claimed, downloaded or acknowledged; the daemon, once it has
  // claimed, only beats.
  const auto asked = node.hub.requests();
  for (auto at = asked.begin() + static_cast<std::ptrdiff_t>(asked_before); at != asked.end();
       ++at) {
    EXPECT_EQ(at->path, "/v1/agent/heartbeat") << "the hub was asked " << at->method;
  }
  EXPECT_FALSE(fs::exists(node.state_dir / "journal.json"));

  daemon->signal(SIGTERM);
  ASSERT_TRUE(kelvo_test::until_daemon_event(*daemon, "shutdown", 20s)) << daemon->transcript();
  ASSERT_EQ(daemon->wait(10s), 0) << daemon->transcript();

  // Once the daemon has stopped, run-once holds the state and works the job to its result.
  const auto worked = node.agent({"run-once"});
  EXPECT_EQ(worked.status, 0) << worked.err;
  EXPECT_NE(worked.out.find(R"("status":"accepted")"), std::string::npos) << worked.out;
  EXPECT_FALSE(fs::exists(node.state_dir / "journal.json"));
}

// A hold that cannot be taken names the file at fault (the runner's record or the hold file) and
// the reason, before the hub is asked anything; what was planted is left as it was.
TEST(OneRunner, AHoldRefusedByWhatStandsAtItsFilesNamesTheFileAndWhy) {
  const std::string runner_name = ".identity.json.runner.json";
  const std::string hold_name = ".identity.json.daemon.lock";
  using Plant = std::function<void(const fs::path& state_dir, const fs::path& at)>;
  const Plant fifo = [](const fs::path&, const fs::path& at) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  };
  const Plant link = [](const fs::path& state_dir, const fs::path& at) {
    const fs::path aside = state_dir / "aside.json";
    kelvo_test::write_private(aside, "");
    fs::create_symlink(aside, at);
  };
  const Plant directory = [](const fs::path&, const fs::path& at) {
    fs::create_directory(at);
    fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace);
  };
  const Plant too_large = [](const fs::path&, const fs::path& at) {
    kelvo_test::write_private(at, std::string(65537, ' '));
  };
  const Plant not_empty = [](const fs::path&, const fs::path& at) {
    kelvo_test::write_private(at, "x");
  };
  const Plant open_folder = [](const fs::path& state_dir, const fs::path&) {
    fs::permissions(state_dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
  };
  struct Case {
    std::string name;
    std::string file;
    Plant plant;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO at the runner's record", runner_name, fifo, "the file is not a regular file"},
      {"a link at the runner's record", runner_name, link, "the file is a symbolic link"},
      {"a directory at the runner's record", runner_name, directory,
       "the file is not a regular file"},
      {"a runner's record too large", runner_name, too_large, "the file is larger than allowed"},
      {"a FIFO at the hold file", hold_name, fifo, "the file is not a regular file"},
      {"a link at the hold file", hold_name, link, "the file is a symbolic link"},
      {"a directory at the hold file", hold_name, directory, "the file is not a regular file"},
      {"a hold file that is not empty", hold_name, not_empty, "the file is larger than allowed"},
      {"a state folder open to others", hold_name, open_folder,
       "the directory is not private to the user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::Node node;
    const fs::path at = node.state_dir / c.file;
    c.plant(node.state_dir, at);
    const auto planted = fs::symlink_status(at).type();
    const auto refused = node.agent({"run-once"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: \"" + at.string() +
                               ": the state cannot be held for the run: " + c.reason + "\"\n");
    EXPECT_TRUE(node.hub.requests().empty()) << "the hub was asked";
    EXPECT_EQ(fs::symlink_status(at).type(), planted);
    EXPECT_FALSE(fs::exists(node.state_dir / "journal.json"));
  }
}

// The daemon refuses a FIFO at the runner's record as run-once does, by the record's name.
TEST(OneRunner, TheDaemonNamesTheRunnersRecordItCannotWrite) {
  kelvo_test::Node node;
  const fs::path record = node.state_dir / ".identity.json.runner.json";
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const auto refused = node.agent({"run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: \"" + record.string() +
                             ": the state cannot be held for the run: the file is not a regular "
                             "file\"\n");
  EXPECT_FALSE(fs::exists(node.socket_path)) << "it bound its socket";
}

// The runner's record only names the holder; the lock is what holds. A record in place whose
// directory could not be synced, through a library preloaded into the executable, is told as any
// such doubt is, and the run goes on.
TEST(OneRunner, ARunnersRecordInDoubtIsToldAndTheRunGoesOn) {
  kelvo_test::Node node;
  script_session(node.hub);
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/heartbeat",
                   .status = 202,
                   .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                           R"("receivedAt":")" +
                           rfc3339_in({}) + R"(","availableUntil":")" +
                           rfc3339_in(std::chrono::minutes(5)) + "\"}"});
  node.hub.script({.method = "POST", .path = std::string(kClaim), .status = 204});
  const auto done = node.agent(
      {"run-once"}, {{"LD_PRELOAD", KELVO_DIRECTORY_SYNC_FAULT_SHIM},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                     {"KELVO_TEST_FAILED_SYNC_DIRECTORY", fs::canonical(node.state_dir).string()},
                     {"KELVO_TEST_FAILED_SYNC_COUNT", "1"}});
  ASSERT_EQ(done.status, 0) << done.err;
  std::vector<boost::json::object> lines;
  std::istringstream printed(done.out);
  for (std::string line; std::getline(printed, line);) {
    lines.push_back(boost::json::parse(line).as_object());
  }
  ASSERT_EQ(lines.size(), 2U) << done.out;
  EXPECT_EQ(lines[0].at("event"), "private-file-durability-in-doubt") << done.out;
  EXPECT_EQ(lines[0].at("path"), (node.state_dir / ".identity.json.runner.json").c_str());
  EXPECT_EQ(lines[0].at("error"), "Input/output error (os error 5)");
  EXPECT_EQ(lines[1].at("reason"), "no-compatible-assignment") << done.out;
}

}  // namespace one_runner

}  // namespace
