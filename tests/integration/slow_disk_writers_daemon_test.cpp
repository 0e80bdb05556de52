// Writers of one file at once on a disk whose syncs take seconds, through the real executable with
// its syncs slowed by a preloaded shim: each waits for the writer at work for as long as its own
// caller waits, one that still waits in vain is told busy, nothing told done is lost, and on a
// disk that never gives a sync back the waiters end at their bound and the stop within its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/app_operations/app_operations.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/daemon_events.hpp"
#include "support/fake_hub.hpp"
#include "support/gateway_app.hpp"
#include "support/loopback_ports.hpp"
#include "support/running_process.hpp"
#include "support/stored_app_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kelvo_test::kAgent;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;
using Clock = std::chrono::steady_clock;

// How long a control verb's writers wait for the one at work: the connection's limit.
constexpr auto kVerbBound = 10s;
// Slack for a loaded machine around the bounds a test checks.
constexpr auto kSlack = 3s;
// The drain's budget of ten seconds and a short grace, from the signal to the process's end.
constexpr auto kStopBar = 12s;
// The owner node's id, which its journal names.
constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";

long long millis(Clock::duration took) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// A node whose syncs under `slow_dir` take `sync_ms` each while the switch file exists; each slowed
// sync writes its file's path to the sync log as it begins.
struct SlowNode : kelvo_test::owner_node::Node {
  fs::path slow_switch = root.path() / "slow";
  fs::path sync_log = root.path() / "syncs.log";

  SlowNode() {
    // The gateway's embeddings need the apps' connections.
    std::ofstream(policy_path, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1",)"
        << R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,)"
        << R"("minBatteryPercent":0,"appConnections":true})";
  }

  std::unique_ptr<RunningProcess> start(const fs::path& slow_dir, std::string_view sync_ms) const {
    auto values = env();
    values.insert({{"LD_PRELOAD", KELVO_DIRECTORY_SYNC_FAULT_SHIM},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                   {"KELVO_TEST_SLOW_SYNC_DIRECTORY", slow_dir.string()},
                   {"KELVO_TEST_SLOW_SYNC_MS", std::string(sync_ms)},
                   {"KELVO_TEST_SLOW_SYNC_WHILE", slow_switch.string()},
                   {"KELVO_TEST_SLOW_SYNC_LOG", sync_log.string()}});
    return std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"},
                                            values);
  }

  void slow_down() const { std::ofstream(slow_switch) << "slow"; }
  void speed_up() const { fs::remove(slow_switch); }

  std::optional<json::object> ask(const json::object& request, std::chrono::seconds limit) const {
    auto answer = kelvo_agent::control_client::request(socket_path, request, limit, 1 << 20);
    if (!answer || !answer->is_object()) return std::nullopt;
    return answer->as_object();
  }

  std::optional<json::object> register_door(const std::string& handle,
                                            std::chrono::seconds limit) const {
    return ask({{"schemaVersion", "kelvo.agent-control/1"},
                {"verb", "agents-register"},
                {"agents", json::object{{"handle", handle}}}},
               limit);
  }

  // Whether a slowed sync of a file whose path holds `part` has begun since the log was cleared.
  bool sync_begun(std::string_view part) const {
    std::ifstream in(sync_log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<json::object> app_verb(std::string_view verb, json::object app,
                                       std::chrono::seconds limit) const {
    return ask(
        {{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}, {"app", std::move(app)}},
        limit);
  }

  // The row of `token_id` in the state file `name`'s array `rows`, as it is on disk.
  std::optional<json::object> stored_row(std::string_view name, std::string_view rows,
                                         const std::string& token_id) const {
    std::ifstream in(state_dir / name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return std::nullopt;
    const auto stored = json::parse(text);
    for (const auto& row : stored.at(rows).as_array()) {
      if (row.at("tokenId") == token_id.c_str()) return row.as_object();
    }
    return std::nullopt;
  }

  bool is_registered(const std::string& handle) const {
    const auto handles = registered();
    return std::ranges::find(handles, handle) != handles.end();
  }

  std::vector<std::string> registered() const {
    std::vector<std::string> handles;
    std::ifstream in(state_dir / "agents" / "registry.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return handles;
    const auto stored = json::parse(text);
    for (const auto& door : stored.at("doors").as_array()) {
      handles.emplace_back(door.at("handle").as_string());
    }
    return handles;
  }
};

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

struct Answered {
  std::string handle;
  std::optional<json::object> answer;
  Clock::duration took{};
};

// Registers that reach the daemon at once, each answered or not on a thread of its own.
class Crowd {
 public:
  Crowd(const SlowNode& node, int count) {
    answers_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &node, i] {
        const std::string handle = "writer-" + std::to_string(i);
        const auto started = Clock::now();
        auto answer = node.register_door(handle, 60s);
        const std::lock_guard lock(mutex_);
        answers_[static_cast<std::size_t>(i)] = {handle, std::move(answer), Clock::now() - started};
        ++done_;
      });
    }
  }
  ~Crowd() { join(); }

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int answered() {
    const std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& each : answers_) count += each.answer.has_value();
    return count;
  }
  std::vector<Answered> answers() {
    const std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::vector<Answered> answers_;
  int done_ = 0;
  std::vector<std::thread> threads_;
};

std::string code_of(const json::object& answer) {
  return answer.at("status") == "ok" ? "ok" : std::string(answer.at("code").as_string());
}

// One request on a thread of its own, answered or not.
class InFlight {
 public:
  explicit InFlight(std::function<std::optional<json::object>()> ask)
      : started_(Clock::now()), thread_([this, ask = std::move(ask)] {
          auto answer = ask();
          const std::lock_guard lock(mutex_);
          answer_ = std::move(answer);
          took_ = Clock::now() - started_;
          done_ = true;
        }) {}
  ~InFlight() {
    if (thread_.joinable()) thread_.join();
  }

  bool done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }
  // Waits for its end.
  std::pair<std::optional<json::object>, Clock::duration> result() {
    if (thread_.joinable()) thread_.join();
    return {answer_, took_};
  }

 private:
  Clock::time_point started_;
  std::mutex mutex_;
  bool done_ = false;
  std::optional<json::object> answer_;
  Clock::duration took_{};
  std::thread thread_;
};

// Whether `holds` came true within `limit`, the daemon's output read meanwhile.
template <class Holds>
bool within(RunningProcess& agent, Clock::duration limit, Holds holds) {
  const auto deadline = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > deadline) return false;
    agent.next_line(50ms);
  }
  return true;
}

// A node whose state directory's syncs take `sync_ms` once slowed, with a registered door and two
// connected apps, and two writers of two files (the door registry and the apps' knowledge) that
// hold both threads of the local-file pool.
struct TwoWritersAtWork {
  SlowNode node;
  std::unique_ptr<RunningProcess> agent;
  kelvo_test::ConnectedApp one, two;

  explicit TwoWritersAtWork(std::string_view sync_ms) {
    agent = node.start(node.state_dir, sync_ms);
    auto bound = kelvo_test::until_daemon_event(*agent, "app-gateway-bound", 60s);
    if (!bound) throw std::runtime_error("no gateway\n" + agent->transcript());
    const auto port = (*bound)["port"].to_number<std::uint16_t>();
    const auto first = node.register_door("first", 30s);
    if (!first || code_of(*first) != "ok") throw std::runtime_error(agent->transcript());
    one = kelvo_test::connect_app(port, node.socket_path, "One", R"(["llm"])");
    two = kelvo_test::connect_app(port, node.socket_path, "Two", R"(["llm"])");
  }

  // Both writers started, each under way in its first slowed sync.
  std::pair<std::unique_ptr<InFlight>, std::unique_ptr<InFlight>> start(int round) {
    fs::remove(node.sync_log);
    node.slow_down();
    auto registering = std::make_unique<InFlight>(
        [this, round] { return node.register_door("slow-" + std::to_string(round), 120s); });
    // A change each round, so that each one writes.
    auto knowing = std::make_unique<InFlight>([this, round] {
      return node.app_verb("app-knowledge-set",
                           {{"tokenId", one.token_id}, {"mode", round % 2 == 1 ? "all" : "none"}},
                           120s);
    });
    if (!within(*agent, 60s,
                [&] { return node.sync_begun("/agents/") && node.sync_begun("app-knowledge"); })) {
      throw std::runtime_error("the two writers never reached the disk\n" + agent->transcript());
    }
    return {std::move(registering), std::move(knowing)};
  }
};

json::object app_of(const kelvo_test::ConnectedApp& app) { return {{"tokenId", app.token_id}}; }

// The milliseconds a busy cause says its caller waited ("... 9999 ms ..."), -1 without.
long long named_wait(const std::string& cause) {
  const auto unit = cause.find(" ms");
  if (unit == std::string::npos) return -1;
  auto start = unit;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(cause[start - 1])) != 0) --start;
  if (start == unit) return -1;
  return std::stoll(cause.substr(start, unit - start));
}

TEST(SlowDiskWriters, RegistersAtOnceWaitForTheWriterAtWorkOrAreToldBusy) {
  struct Case {
    const char* name;
    const char* sync_ms;
    int writers;
    // Codes each writer may be answered with.
    std::vector<std::string> allowed;
    // Writers that must be answered "ok".
    int at_least_ok;
  };
  const Case cases[] = {
      {"two on a disk whose syncs take 3 s", "3000", 2, {"ok"}, 2},
      {"three on a disk whose syncs take 3 s",
       "3000",
       3,
       {"ok", "agent_registry_busy", "control_server_busy"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowNode node;
    auto agent = node.start(node.state_dir / "agents", c.sync_ms);
    ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "control-socket-bound", 60s))
        << agent->transcript();
    // The registry's directory is there before the disk slows down.
    const auto first = node.register_door("first", 30s);
    ASSERT_TRUE(first && code_of(*first) == "ok") << agent->transcript();
    node.slow_down();
    Crowd crowd(node, c.writers);
    crowd.join();
    node.speed_up();
    int ok = 0;
    const auto on_disk = node.registered();
    for (const auto& each : crowd.answers()) {
      ASSERT_TRUE(each.answer) << each.handle << " had no answer\n" << agent->transcript();
      const auto code = code_of(*each.answer);
      RecordProperty(std::string(c.name) + " " + each.handle + " " + code,
                     static_cast<int>(millis(each.took)));
      EXPECT_NE(std::ranges::find(c.allowed, code), c.allowed.end())
          << each.handle << ": " << json::serialize(*each.answer);
      if (code == "ok") {
        ++ok;
        EXPECT_NE(std::ranges::find(on_disk, each.handle), on_disk.end())
            << each.handle << " was told done but is not on disk";
      } else {
        EXPECT_GE(each.took, kVerbBound - 1s) << "told busy before its bound";
        EXPECT_EQ(std::ranges::find(on_disk, each.handle), on_disk.end());
      }
    }
    EXPECT_GE(ok, c.at_least_ok);
    agent->signal(SIGTERM);
    EXPECT_NE(exit_within(*agent, 30s), -1) << agent->transcript();
  }
}

// A disk that never gives a sync back: the writer at work never finishes, those behind it are
// told busy once their verb's bound has passed, and the stop still ends within its budget.
TEST(SlowDiskWriters, OnAHungDiskTheWaitersEndAtTheirBoundAndTheStopInItsOwn) {
  SlowNode node;
  auto agent = node.start(node.state_dir / "agents", "600000");
  ASSERT_TRUE(kelvo_test::until_daemon_event(*agent, "control-socket-bound", 60s))
      << agent->transcript();
  const auto first = node.register_door("first", 30s);
  ASSERT_TRUE(first && code_of(*first) == "ok") << agent->transcript();
  node.slow_down();
  constexpr int kWriters = 3;
  Crowd crowd(node, kWriters);
  const auto deadline = Clock::now() + 60s;
  while (crowd.answered() < kWriters - 1 && Clock::now() < deadline) agent->next_line(100ms);
  ASSERT_EQ(crowd.answered(), kWriters - 1) << agent->transcript();
  for (const auto& each : crowd.answers()) {
    if (!each.answer) continue;
    // The one behind both threads waits for a thread, or for the file once it has one.
    const auto code = code_of(*each.answer);
    EXPECT_TRUE(code == "agent_registry_busy" || code == "control_server_busy")
        << json::serialize(*each.answer);
    EXPECT_GE(each.took, kVerbBound - 1s) << "told busy before its bound";
    EXPECT_LT(each.took, kVerbBound + 5s) << "told busy long after its bound";
    RecordProperty("hung " + each.handle, static_cast<int>(millis(each.took)));
  }

  const auto signalled = Clock::now();
  agent->signal(SIGTERM);
  const int status = exit_within(*agent, kStopBar + 20s);
  const auto took = Clock::now() - signalled;
  ASSERT_NE(status, -1) << "still running 32 s after the signal\n" << agent->transcript();
  EXPECT_LT(took, kStopBar) << agent->transcript();
  RecordProperty("stopMilliseconds", static_cast<int>(millis(took)));
  crowd.join();
}

// Two slow writers of two files hold both threads of the local-file pool when a third verb comes.
// Its bound holds from its line, the wait for a thread and for the lock included, and so does its
// change: answered within its bound and the one sync it may be in then (a temporary's, after
// which its write is given up, or the directory's after its rename, after which it is done), it
// is told busy with nothing changed, then or after the writers are done, or it is answered done
// with its change on disk. The client waits longer than the bound, so a late answer shows. Where
// the writers hold both threads for two syncs of 4.5 s, the third's own sync ends past its bound
// whatever it waits for, so it can only be told busy.
TEST(SlowDiskWriters, AVerbBehindTwoSlowWritersOfTwoFilesIsToldBusyAtItsBoundOrDone) {
  struct Third {
    const char* name;
    std::function<std::optional<json::object>(TwoWritersAtWork&)> ask;
    // Whether its change is on disk.
    std::function<bool(TwoWritersAtWork&)> changed;
    // Its busy codes: no thread in time, or its file's writer still at work.
    std::vector<std::string> busy;
    // Codes that tell of a change taken up within the bound that the daemon finishes later.
    std::vector<std::string> underway = {};
  };
  const Third thirds[] = {
      {"app-knowledge-set of another app",
       [](TwoWritersAtWork& at) {
         return at.node.app_verb("app-knowledge-set",
                                 {{"tokenId", at.two.token_id}, {"mode", "all"}}, 60s);
       },
       [](TwoWritersAtWork& at) {
         return at.node.stored_row("app-knowledge.json", "entries", at.two.token_id).has_value();
       },
       {"control_server_busy", "app_state_unavailable"}},
      {"agents-register beside the registry's writer",
       [](TwoWritersAtWork& at) { return at.node.register_door("third", 60s); },
       [](TwoWritersAtWork& at) { return at.node.is_registered("third"); },
       {"control_server_busy", "agent_registry_busy"}},
      {"app-revoke",
       [](TwoWritersAtWork& at) { return at.node.app_verb("app-revoke", app_of(at.two), 60s); },
       // A minted token's row goes with its revocation.
       [](TwoWritersAtWork& at) {
         const auto row = at.node.stored_row("app-tokens.json", "tokens", at.two.token_id);
         return !row || row->at("revoked") == true;
       },
       {"control_server_busy", "app_state_unavailable", "app_operation_journal_busy"},
       {"app_revocation_pending"}},
  };
  struct Disk {
    const char* sync_ms;
    // The longest sync it takes: the one a verb at its bound may still be in.
    Clock::duration longest_sync;
    // Whether no third can commit anything within its bound.
    bool busy_only;
  };
  const Disk disks[] = {{"3000-8000", 8s, false}, {"4500", 4500ms, true}};
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.sync_ms);
    // The thirds told busy, to look at again once every writer is done.
    std::vector<const Third*> refused;
    TwoWritersAtWork at(disk.sync_ms);
    int round = 0;
    for (const auto& third : thirds) {
      SCOPED_TRACE(third.name);
      ASSERT_FALSE(third.changed(at));
      auto [registering, knowing] = at.start(++round);
      InFlight asked([&] { return third.ask(at); });
      const auto [answer, took] = asked.result();
      const auto [registered, registered_took] = registering->result();
      const auto [known, known_took] = knowing->result();
      at.node.speed_up();
      ASSERT_TRUE(answer) << "the third verb was not answered\n" << at.agent->transcript();
      ASSERT_TRUE(registered && known) << at.agent->transcript();
      // Anything dropped at its bound would run once a thread came free: one asked for now runs
      // after it.
      ASSERT_TRUE(
          at.node.ask({{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "agents-list"}}, 30s));
      const auto code = code_of(*answer);
      const std::string named = std::string(disk.sync_ms) + " " + third.name;
      RecordProperty(named + " " + code, static_cast<int>(millis(took)));
      EXPECT_LT(took, kVerbBound + disk.longest_sync + kSlack)
          << code << ": answered past its bound and the sync it was in";
      if (disk.busy_only) {
        EXPECT_NE(std::ranges::find(third.busy, code), third.busy.end())
            << "nothing of it could be committed within its bound: " << json::serialize(*answer);
      }
      RecordProperty(named + " registry writer", static_cast<int>(millis(registered_took)));
      RecordProperty(named + " knowledge writer", static_cast<int>(millis(known_took)));
      if (code == "ok") {
        EXPECT_TRUE(third.changed(at)) << "told done, but its change is not on disk";
      } else if (std::ranges::find(third.underway, code) != third.underway.end()) {
        EXPECT_TRUE(within(*at.agent, 60s, [&] { return third.changed(at); }))
            << "told it goes on, but its change never reached the disk\n"
            << at.agent->transcript();
      } else {
        EXPECT_NE(std::ranges::find(third.busy, code), third.busy.end())
            << json::serialize(*answer);
        EXPECT_FALSE(third.changed(at))
            << "told busy, and its change was made: " << json::serialize(*answer);
        refused.push_back(&third);
        EXPECT_GE(took, kVerbBound - 1s) << "told busy before its bound";
        const std::string cause = answer->contains("cause")
                                      ? std::string(answer->at("cause").as_string())
                                      : std::string();
        RecordProperty(named + " cause", cause);
        // A cause says it may be tried again; a wait it names is the one its caller had, not what
        // was left of it for the lock.
        if (!cause.empty()) {
          EXPECT_NE(cause.find("may be tried again"), std::string::npos) << cause;
          if (named_wait(cause) != -1) {
            EXPECT_GE(named_wait(cause), millis(kVerbBound) - 1000) << cause;
          }
        }
      }
    }
    at.agent->signal(SIGTERM);
    EXPECT_NE(exit_within(*at.agent, 30s), -1) << at.agent->transcript();
    // Nothing a busy answer spoke for was made afterwards, by the daemon or its stop.
    for (const auto* third : refused) {
      EXPECT_FALSE(third->changed(at)) << third->name << ": told busy, and changed after all";
    }
  }
}

// A disk that never gives a sync back, with two writers of two files stuck at work on both
// threads of the local-file pool: every verb that waits behind them, for a thread or for a file,
// is told busy at its bound with nothing changed, and the stop still ends within its budget.
TEST(SlowDiskWriters, OnAHungDiskEveryWaiterBehindTwoStuckWritersIsAnsweredAtItsBound) {
  TwoWritersAtWork at("600000");
  auto [registering, knowing] = at.start(1);
  std::vector<std::unique_ptr<InFlight>> waiters;
  waiters.push_back(std::make_unique<InFlight>([&] { return at.node.register_door("w", 60s); }));
  waiters.push_back(std::make_unique<InFlight>([&] {
    return at.node.app_verb("app-knowledge-set", {{"tokenId", at.two.token_id}, {"mode", "all"}},
                            60s);
  }));
  waiters.push_back(std::make_unique<InFlight>(
      [&] { return at.node.app_verb("app-revoke", app_of(at.two), 60s); }));
  for (auto& waiter : waiters) {
    const auto [answer, took] = waiter->result();
    ASSERT_TRUE(answer) << at.agent->transcript();
    EXPECT_EQ(code_of(*answer), "control_server_busy") << json::serialize(*answer);
    EXPECT_GE(took, kVerbBound - 1s) << "told busy before its bound";
    EXPECT_LT(took, kVerbBound + 5s) << "told busy long after its bound";
    RecordProperty("hung waiter " + code_of(*answer), static_cast<int>(millis(took)));
  }
  EXPECT_FALSE(registering->done() || knowing->done()) << "a write on the hung disk ended";

  const auto signalled = Clock::now();
  at.agent->signal(SIGTERM);
  const int status = exit_within(*at.agent, kStopBar + 20s);
  const auto took = Clock::now() - signalled;
  ASSERT_NE(status, -1) << "still running 32 s after the signal\n" << at.agent->transcript();
  EXPECT_LT(took, kStopBar) << at.agent->transcript();
  RecordProperty("stopMilliseconds", static_cast<int>(millis(took)));
  at.node.speed_up();
  EXPECT_FALSE(at.node.is_registered("w"));
  EXPECT_FALSE(at.node.stored_row("app-knowledge.json", "entries", at.two.token_id));
  const auto row = at.node.stored_row("app-tokens.json", "tokens", at.two.token_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("revoked"), false);
}

json::object serving_embeddings() {
  namespace runner = kelvo_agent_core::runner;
  return {{"runners",
           json::array{runner::llm_generate_runner_digest(), runner::embed_serve_runner_digest()}},
          {"nodes", json::array{json::object{}}},
          {"chatDigest", "sha256:" + std::string(64, 'c')},
          {"embeddingDigest", "sha256:" + std::string(64, 'e')},
          {"dimensions", 4},
          // One vector of four little-endian 1.0 floats.
          {"vectorsBase64", "AACAPwAAgD8AAIA/AACAPw=="},
          {"embedPending", false},
          {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}};
}

// Two embeddings whose journal commits each wait on the other's slow syncs both answer.
TEST(SlowDiskWriters, TwoEmbeddingsAtOnceOnASlowJournalDiskBothAnswer) {
  SlowNode node;
  node.hub.serving(serving_embeddings());
  auto agent = node.start(node.state_dir / "app-operations", "2500");
  auto bound = kelvo_test::until_daemon_event(*agent, "app-gateway-bound", 60s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = kelvo_test::connect_app(port, node.socket_path, "Slow", R"(["llm"])");
  node.slow_down();
  const std::string body =
      R"({"model":"embed","input":"tides","kelvo":{"promptCustody":"hub-readable"}})";
  const std::string request =
      "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
      app.bearer() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::string> answers(2);
  std::vector<Clock::duration> took(2);
  {
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      askers.emplace_back([&, i] {
        const auto started = Clock::now();
        answers[i] = kelvo_test::loopback_round_trip(port, {request}, 120);
        took[i] = Clock::now() - started;
      });
    }
    for (auto& asker : askers) asker.join();
  }
  node.speed_up();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 200")) << answers[i] << agent->transcript();
    RecordProperty("embedding " + std::to_string(i), static_cast<int>(millis(took[i])));
  }
  agent->signal(SIGTERM);
  EXPECT_NE(exit_within(*agent, 30s), -1) << agent->transcript();
}

// How many operations of the stored journal are still "preparing" or "prepared"; none while
// the journal is missing or does not decode, which is no answer.
std::optional<std::size_t> half_prepared(const SlowNode& node) {
  namespace ops = kelvo_agent::app_operations;
  const auto journal =
      kelvo_test::stored_app_journal(node.state_dir, *kelvo_support::Uuid::parse(kNodeId));
  if (!journal) return std::nullopt;
  return static_cast<std::size_t>(std::ranges::count_if(journal->operations, [](const auto& op) {
    const auto phase = ops::view(op).phase;
    return phase == "preparing" || phase == "prepared";
  }));
}

// A crowd of embeddings whose journal commits queue behind each other's slow syncs: each waits for
// the writer at work for as long as its own request waits, so every run the hub took is recorded
// and answered with its vectors, never lost to a busy commit after the post. Once the disk is fast
// again, nothing the crowd began is left half prepared.
// The gateway's embedding request of call `i`, whose input is its own.
std::string embedding_request(std::uint16_t port, const std::string& bearer, std::size_t i) {
  const std::string body = R"({"model":"embed","input":"tide )" + std::to_string(i) +
                           R"(","kelvo":{"promptCustody":"hub-readable"}})";
  return "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         bearer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SlowDiskWriters, EightEmbeddingsAtOnceOnASlowJournalDiskAreEachRunOnceAndAnswered) {
  constexpr std::size_t kCalls = 8;
  SlowNode node;
  node.hub.serving(serving_embeddings());
  auto agent = node.start(node.state_dir / "app-operations", "2500");
  auto bound = kelvo_test::until_daemon_event(*agent, "app-gateway-bound", 60s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = kelvo_test::connect_app(port, node.socket_path, "Crowd", R"(["llm"])");
  node.slow_down();
  std::vector<std::string> answers(kCalls);
  std::vector<Clock::duration> took(kCalls);
  {
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < kCalls; ++i) {
      askers.emplace_back([&, i] {
        const auto request = embedding_request(port, app.bearer(), i);
        const auto started = Clock::now();
        answers[i] = kelvo_test::loopback_round_trip(port, {request}, 600);
        took[i] = Clock::now() - started;
      });
    }
    for (auto& asker : askers) asker.join();
  }
  node.speed_up();

  std::size_t answered = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    const bool vectors = answers[i].starts_with("HTTP/1.1 200") &&
                         answers[i].find(R"("embedding":)") != std::string::npos;
    answered += vectors ? 1 : 0;
    EXPECT_TRUE(vectors) << "call " << i << ": " << answers[i];
    RecordProperty("embedding " + std::to_string(i), static_cast<int>(millis(took[i])));
  }
  const auto requests = node.hub.requests();
  const auto runs = static_cast<std::size_t>(std::ranges::count_if(requests, [](const auto& r) {
    return r.method == "POST" && r.path == "/v1/agent/consume/embeddings" && r.status == 202;
  }));
  EXPECT_EQ(runs, answered) << "runs the hub took that no call was answered with";
  EXPECT_EQ(answered, kCalls);
  RecordProperty("runsAtTheHub", static_cast<int>(runs));
  RecordProperty("answeredCalls", static_cast<int>(answered));

  // The disk fast again, no operation of the crowd stays "preparing" or "prepared".
  EXPECT_TRUE(within(*agent, 70s, [&] { return half_prepared(node) == std::size_t{0}; }))
      << agent->transcript();
  agent->signal(SIGTERM);
  EXPECT_NE(exit_within(*agent, 30s), -1) << agent->transcript();
}

// A crowd's writers may wait minutes behind a slow journal disk, but not a stop: the waiters
// give up early in the drain, each call is answered, and the daemon ends cleanly on time.
TEST(SlowDiskWriters, AStopDuringACrowdOnASlowJournalDiskEndsCleanlyWithEveryCallAnswered) {
  constexpr std::size_t kCalls = 8;
  SlowNode node;
  node.hub.serving(serving_embeddings());
  auto agent = node.start(node.state_dir / "app-operations", "2500");
  auto bound = kelvo_test::until_daemon_event(*agent, "app-gateway-bound", 60s);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = (*bound)["port"].to_number<std::uint16_t>();
  const auto app = kelvo_test::connect_app(port, node.socket_path, "Crowd", R"(["llm"])");
  node.slow_down();
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < kCalls; ++i) {
    askers.emplace_back([&, i] {
      answers[i] =
          kelvo_test::loopback_round_trip(port, {embedding_request(port, app.bearer(), i)}, 600);
    });
  }
  // The crowd is at work once the hub took its first run: most of it is still queued behind
  // the journal's writer then.
  const auto posted = [&node] {
    return std::ranges::any_of(node.hub.requests(), [](const auto& r) {
      return r.method == "POST" && r.path == "/v1/agent/consume/embeddings";
    });
  };
  const auto crowd_deadline = Clock::now() + 120s;
  while (!posted() && Clock::now() < crowd_deadline) agent->next_line(200ms);
  ASSERT_TRUE(posted()) << agent->transcript();
  const auto stopped = Clock::now();
  agent->signal(SIGTERM);
  const int status = exit_within(*agent, 60s);
  const auto stop_took = Clock::now() - stopped;
  for (auto& asker : askers) asker.join();
  node.speed_up();
  RecordProperty("stopMilliseconds", static_cast<int>(millis(stop_took)));
  EXPECT_EQ(status, 0) << agent->transcript();
  EXPECT_EQ(agent->transcript().find("shutdown-abandoned"), std::string::npos)
      << agent->transcript();
  // A run the hub took is told to its caller: with its vectors, or as one that may have started.
  std::size_t told_runs = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 ")) << "call " << i << " got no answer";
    const bool vectors = answers[i].starts_with("HTTP/1.1 200") &&
                         answers[i].find(R"("embedding":)") != std::string::npos;
    const bool may_have = answers[i].find("may have started") != std::string::npos;
    told_runs += vectors || may_have ? 1 : 0;
  }
  const auto requests = node.hub.requests();
  const auto runs = static_cast<std::size_t>(std::ranges::count_if(requests, [](const auto& r) {
    return r.method == "POST" && r.path == "/v1/agent/consume/embeddings" && r.status == 202;
  }));
  EXPECT_EQ(runs, told_runs) << "runs the hub took that no call was told of";
  if (HasFailure()) {
    for (std::size_t i = 0; i < kCalls; ++i)
      std::cerr << "call " << i << ": " << answers[i] << "\n";
    std::cerr << "stop took " << millis(stop_took) << " ms\n" << agent->transcript();
  }
}

}  // namespace
