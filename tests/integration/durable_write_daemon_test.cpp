// Private writes killed mid-way through the real daemon: control verbs that rewrite the grant
// list run from several clients at once, the daemon is killed -9 among them, and the next start
// must leave no temporary of any writer behind. Writers of other processes that are still alive
// keep theirs across every start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"
#include "support/private_file.hpp"
#include "support/stored_identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;

bool ask(const fs::path& socket, std::string_view verb, std::string_view body) {
  json::object request{{"verb", verb}, {"storage", json::parse(body)}};
  auto answer = kelvo_agent::control_client::request(socket, request, 10s, 1 << 20);
  return answer && answer->as_object().at("status") == "ok";
}

// A restarted daemon finds the killed one's socket file in place: only an answer tells it is up.
void wait_until_answering(const fs::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!kelvo_agent::control_client::request(socket, json::object{{"verb", "status"}}, 5s,
                                               1 << 20)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer");
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<fs::path> temporaries(const std::vector<fs::path>& roots) {
  std::vector<fs::path> found;
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (kelvo_support::private_file::is_temporary_name(entry.path().filename().string())) {
        found.push_back(entry.path());
      }
    }
  }
  return found;
}

// Another process's writers, mid-write: each temporary is made as a durable write makes it, with
// the writer's lock taken, and all are held open until the process is killed.
class ForeignWriters {
 public:
  explicit ForeignWriters(const std::vector<fs::path>& temporaries) {
    std::vector<std::string> names;
    for (const auto& path : temporaries) names.push_back(path.string());
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      for (const auto& name : names) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "{\"half", 6) != 6) ::_exit(1);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool up = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    if (!up) throw std::runtime_error("the foreign writers did not start");
  }
  ForeignWriters(const ForeignWriters&) = delete;
  ForeignWriters& operator=(const ForeignWriters&) = delete;
  ~ForeignWriters() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

void stop(kelvo_test::RunningProcess& agent) {
  agent.signal(SIGTERM);
  while (agent.next_line(30s)) {
  }
  EXPECT_EQ(agent.wait(30s), 0) << agent.transcript();
}

int runs() {
  const char* asked = std::getenv("KELVO_DURABLE_KILL_RUNS");
  return asked != nullptr ? std::max(1, std::atoi(asked)) : 3;
}

TEST(DurableWriteDaemon, KilledWritersLeaveNoTemporaryAfterTheNextStart) {
  Node node;
  // The update home, beside the state folder when nothing names another.
  const fs::path update_home = node.root.path() / "updates";
  fs::create_directories(update_home);
  fs::permissions(update_home, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<fs::path> private_dirs = {node.state_dir, node.run_dir, update_home};
  std::size_t left_by_kills = 0;
  for (int run = 0; run < runs(); ++run) {
    auto agent = node.start();
    wait_until_answering(node.socket_path);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int id = 0; id < 4; ++id) {
      writers.emplace_back([&, id] {
        while (!stop.load()) {
          const bool ok =
              id % 2 == 0 ? ask(node.socket_path, "sealed-webdav-credential",
                                R"({"appName":"Files","read":true,"write":false})")
                          : ask(node.socket_path, "sealed-webdav-enable", R"({"enabled":false})");
          if (ok) written.fetch_add(1);
        }
      });
    }
    // Some writes land first, so the kill falls among writers at work.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (written.load() < 20 + 7 * run && std::chrono::steady_clock::now() < deadline) {
      agent->next_line(5ms);  // its events must not fill the pipe and stall it
    }
    agent->signal(SIGKILL);
    agent->wait(30s);
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_GE(written.load(), 20) << agent->transcript();
    left_by_kills += temporaries(private_dirs).size();
    // What a writer killed between its temporary and its rename leaves, whether or not this kill
    // happened to fall there.
    std::ofstream(node.state_dir /
                  ".sealed-webdav-access.json.kelvo-00112233445566778899aabbccddeeff.tmp")
        << R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enab)";
    std::ofstream(update_home / ".updater-state.json.kelvo-00112233445566778899aabbccddeeff.tmp")
        << R"({"schemaVersion":"kelvo.agent-update-service/1","lastCh)";
    std::ofstream(update_home / ".deployment.json.kelvo-00112233445566778899aabbccddeeff.tmp")
        << R"({"schemaVersion":"kelvo.agent-deployment/1","pha)";
  }
  std::cout << "temporaries left by kills: " << left_by_kills << " in " << runs() << " runs\n";
  // What an install killed while it copied a new executable into the tree leaves, and a switch
  // killed between making its link and renaming it over `current`.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path version = update_home / "versions" / "0.1.50-bbbbbbbbbbbb";
  fs::create_directories(version);
  fs::permissions(update_home / "versions",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  const std::vector<fs::path> install_leftovers = {
      version / (".lumaveste-agent." + uuid + ".tmp"),
      update_home / (".kelvo-current." + uuid + ".tmp")};
  std::ofstream(install_leftovers[0]) << "the first bytes of an executable";
  fs::create_directory_symlink(version, install_leftovers[1]);

  auto agent = node.start();
  wait_until_answering(node.socket_path);
  EXPECT_EQ(temporaries(private_dirs), std::vector<fs::path>{});
  const auto swept = std::chrono::steady_clock::now() + 30s;
  const auto left = [&] {
    return std::count_if(
        install_leftovers.begin(), install_leftovers.end(),
        [](const fs::path& path) { return fs::is_symlink(path) || fs::exists(path); });
  };
  while (left() > 0 && std::chrono::steady_clock::now() < swept) agent->next_line(25ms);
  EXPECT_EQ(left(), 0);
  // The grant list the kills interrupted still reads.
  EXPECT_TRUE(ask(node.socket_path, "sealed-webdav-enable", R"({"enabled":false})"));
  agent->signal(SIGTERM);
  while (agent->next_line(30s)) {
  }
  EXPECT_EQ(agent->wait(30s), 0) << agent->transcript();
}

// A second daemon on the same state folder, with a socket of its own and every other place it
// writes to named elsewhere, starts 20 times beside a live one whose grant list is rewritten all
// along, and beside a writer of another process that holds a temporary in each directory the
// start sweeps: no write of the live daemon fails and the held temporaries stay. Once that writer
// is killed -9, the next start clears what it left.
TEST(DurableWriteDaemon, StartsLeaveLiveWritersOfOtherProcessesAlone) {
  Node node;
  const fs::path data_home = node.root.path() / "data";
  const fs::path support_config = data_home / "lumaveste" / "config";
  const fs::path second_run = node.root.path() / "second-run";
  const fs::path update_home = node.root.path() / "update-home";
  const fs::path diagnostics_home = node.root.path() / "diagnostics";
  const fs::path legal = node.root.path() / "legal";
  const fs::path policy = node.root.path() / "policy";
  const fs::path lane_metadata = node.root.path() / "lane-metadata";
  for (const auto& dir :
       {data_home, data_home / "lumaveste", support_config, second_run, update_home,
        update_home / "metadata", diagnostics_home, legal, policy, lane_metadata}) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::copy_file(node.policy_path, policy / "policy.json");
  // The other daemon runs on an identity of its own, which one node's hold leaves free, kept in
  // the same state directory as the live one's.
  const fs::path second_identity = node.state_dir / "second-identity.json";
  ASSERT_TRUE(kelvo_test::store_node_identity(second_identity));
  const std::map<std::string, std::string> second{
      {"KELVO_AGENT_STATE_PATH", second_identity.string()},
      {"KELVO_AGENT_JOURNAL_PATH", (node.state_dir / "second-journal.json").string()},
      {"KELVO_AGENT_CONTROL_SOCKET_PATH", (second_run / "control.sock").string()},
      {"XDG_DATA_HOME", data_home.string()},
      {"KELVO_UPDATE_HOME", update_home.string()},
      {"KELVO_DIAGNOSTICS_HOME", diagnostics_home.string()},
      {"KELVO_LEGAL_ACCEPTANCE_PATH", (legal / "legal-acceptance.json").string()},
      {"KELVO_CONTRIBUTION_POLICY_PATH", (policy / "policy.json").string()},
      {"KELVO_UPDATE_METADATA_PATH", lane_metadata.string()}};
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::vector<fs::path> held = {
      node.state_dir / (".sealed-webdav-access.json.kelvo-" + hex + ".tmp"),
      node.state_dir / (".journal.json.kelvo-" + hex + ".tmp"),
      second_run / (".app-gateway.json.kelvo-" + hex + ".tmp"),
      support_config / (".legal-acceptance.json.kelvo-" + hex + ".tmp"),
      update_home / (".updater-state.json.kelvo-" + hex + ".tmp"),
      update_home / (".deployment.json.kelvo-" + hex + ".tmp"),
      update_home / "metadata" / (".timestamp.json.kelvo-" + hex + ".tmp"),
      diagnostics_home / (".ring.json.kelvo-" + hex + ".tmp"),
      legal / (".legal-acceptance.json.kelvo-" + hex + ".tmp"),
      policy / (".policy.json.kelvo-" + hex + ".tmp"),
      lane_metadata / (".root.json.kelvo-" + hex + ".tmp")};
  ForeignWriters writers(held);

  auto live = node.start();
  wait_until_answering(node.socket_path);
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;  // the live daemon's clients, and its output's drain
  for (int id = 0; id < 2; ++id) {
    threads.emplace_back([&] {
      while (writing.load()) {
        json::object request{{"verb", "sealed-webdav-enable"},
                             {"storage", json::object{{"enabled", false}}}};
        auto answer = kelvo_agent::control_client::request(node.socket_path, request, 10s, 1 << 20);
        if (answer && answer->as_object().at("status") == "ok") {
          written.fetch_add(1);
          continue;
        }
        failed.fetch_add(1);
        const std::lock_guard hold(failures_lock);
        failures.push_back(answer ? json::serialize(*answer) : "no answer");
      }
    });
  }
  threads.emplace_back([&] {
    while (writing.load()) live->next_line(20ms);
  });
  // They end however the starts below end.
  const struct Joined {
    std::atomic<bool>& writing;
    std::vector<std::thread>& threads;
    ~Joined() {
      writing = false;
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joined{writing, threads};

  constexpr int kStarts = 20;
  for (int start = 0; start < kStarts; ++start) {
    auto other = node.start(second);
    wait_until_answering(second_run / "control.sock");
    for (const auto& path : held) EXPECT_TRUE(fs::exists(path)) << path << ", start " << start;
    // Only its start matters here; a kill ends it sooner than a drain.
    other->signal(SIGKILL);
    other->wait(30s);
  }
  writing = false;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(written.load(), kStarts);
  EXPECT_EQ(failed.load(), 0) << (failures.empty() ? "" : failures.front());
  stop(*live);

  writers.kill();
  auto after = node.start(second);
  wait_until_answering(second_run / "control.sock");
  for (const auto& path : held) EXPECT_FALSE(fs::exists(path)) << path;
  stop(*after);
}

}  // namespace
