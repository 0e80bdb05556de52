// A FIFO at any path the daemon's file helpers touch holds neither its control socket nor its
// stop, whether it sits there before the start or is put there while the daemon runs. The paths
// are not listed here: a run with work, the app gateway and the engine door records them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/daemon_events.hpp"
#include "support/gateway_app.hpp"
#include "support/loopback_ports.hpp"
#include "support/needs.hpp"
#include "work_fixture.hpp"

namespace {

namespace touched_paths {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace kelvo_test::work_fixture;
using kelvo_test::Node;
using kelvo_test::RunningProcess;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kEngineDoorPort = 11435;
// A FIFO that held an open would hold it for good, so the bounds on answers, starts and stops
// only need to be far beyond what a sanitized daemon on a loaded 2-core machine takes.
constexpr auto kStatusLimit = 10s;
constexpr std::chrono::seconds kAnswerLimit = 20s;
// A stop held longer than the daemon's 10 s drain ends by the daemon's own floor, with status 1,
// which the stop's check names as a fault.
constexpr auto kDrain = 30s;
constexpr auto kStartLimit = 60s;
// Starts with a FIFO before them run this many at a time, each on its own copy of the state.
constexpr std::size_t kStartsAtOnce = 4;
// How long a start with a FIFO runs at most before its stop.
constexpr auto kFirstBeat = 6s;

std::string millis(Clock::duration took) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
         " ms";
}

// Reads the output that waits, so the daemon never blocks on a full pipe.
void drain(RunningProcess& agent) {
  while (agent.next_line(1ms)) {
  }
}

// The exit status once the daemon ends within `limit`, its output read meanwhile; -1 if it
// does not.
int exit_within(RunningProcess& agent, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!agent.next_line(20ms)) std::this_thread::sleep_for(5ms);
    if (const int status = agent.wait(0ms); status != -1) {
      // Its last lines too: a refusal at the start comes just before the end.
      while (agent.next_line(1s)) {
      }
      return status;
    }
    if (Clock::now() > deadline) return -1;
  }
}

// Empty when `status` answered within its limit, else what went wrong; `answered` takes the
// answer. A socket that does not listen yet is asked again until `listen_limit` passes.
std::string status_fault(const fs::path& socket, Clock::duration listen_limit = 0s,
                         json::object* answered = nullptr) {
  const auto deadline = Clock::now() + listen_limit;
  for (;;) {
    const auto asked = Clock::now();
    auto answer = kelvo_agent::control_client::request(
        socket, json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}},
        kStatusLimit, 1 << 20);
    const auto took = Clock::now() - asked;
    if (answer) {
      if (took > kStatusLimit) return "status answered after " + millis(took);
      if (!answer->is_object()) return "status answered " + json::serialize(*answer);
      if (answered != nullptr) *answered = answer->as_object();
      return {};
    }
    if (answer.error().kind != kelvo_agent::control_client::ControlClientErrorKind::Unreachable ||
        Clock::now() > deadline) {
      return "status: " + answer.error().message() + " after " + millis(took);
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The owner's other reading verbs: each answers, or refuses, within `limit`; empty when all did.
std::string verbs_fault(const fs::path& socket, std::chrono::milliseconds limit) {
  std::string found;
  for (const std::string_view verb : {"policy-read", "readiness", "diagnostics-show"}) {
    auto answer = kelvo_agent::control_client::request(
        socket, json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}}, limit,
        1 << 20);
    if (!answer) found += std::string(verb) + ": " + answer.error().message() + "; ";
  }
  return found;
}

// Whether an error line names the file `name`, or the record a hidden side file of it belongs to
// (".identity.json.daemon.lock" to the record at ".../identity.json").
bool names_file(std::string_view line, const std::string& name) {
  if (line.find(name) != std::string_view::npos) return true;
  if (!name.starts_with(".")) return false;
  for (auto dot = name.find('.', 1); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (line.find("/" + name.substr(1, dot - 1) + ":") != std::string_view::npos) return true;
  }
  return false;
}

// Whether a daemon that ended with `status` and said `said` refused one of the files `planted`
// by name on its error line, rather than failing some other way.
bool refused_by_name(int status, const std::string& said, const std::vector<fs::path>& planted) {
  if (status <= 0 || status >= 128 || said.find("Sanitizer") != std::string::npos) return false;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Error: ")) continue;
    for (const auto& relative : planted) {
      if (names_file(line, relative.filename().string())) return true;
    }
  }
  return false;
}

// SIGTERM, then empty when the daemon ended within its drain: cleanly, or refusing by name one
// of the files `planted` (relative to anywhere) without a sanitizer's report.
std::string stop_fault(RunningProcess& agent, const std::vector<fs::path>& planted) {
  const auto stopping = Clock::now();
  agent.signal(SIGTERM);
  const int status = exit_within(agent, kDrain);
  const auto took = millis(Clock::now() - stopping);
  if (status == -1) {
    agent.signal(SIGKILL);
    return "SIGTERM did not end it within " + millis(kDrain);
  }
  if (status == 0 || refused_by_name(status, agent.transcript(), planted)) return {};
  return "SIGTERM ended it with " + std::to_string(status) + " after " + took + ":\n" +
         agent.transcript();
}

void write_doors_policy(const fs::path& path) {
  std::ofstream(path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"diagnostics":"ask","appConnections":true,)"
      << R"("engineModels":true,"engineServe":true,"engineDoor":true,"engineDoorLmStudio":false})";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// What a local app and a local engine client ask of the two doors; a request that gets no HTTP
// answer within `quiet` is named in the fault, empty when both answered.
struct DoorClients {
  std::uint16_t gateway = 0;
  std::string bearer;

  std::string fault(long quiet) const {
    const std::string operation =
        "GET /v1/app/operations/7d6c5b4a-3e2f-4a1b-8c9d-0e1f2a3b4c5d HTTP/1.1\r\nHost: 127.0.0.1:" +
        std::to_string(gateway) + "\r\n" + bearer + "Connection: close\r\n\r\n";
    const std::string tags =
        "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kEngineDoorPort) +
        "\r\nConnection: close\r\n\r\n";
    std::string found;
    if (!kelvo_test::loopback_round_trip(gateway, {operation}, quiet).starts_with("HTTP/1.1 ")) {
      found += "the gateway gave no answer within " + std::to_string(quiet) + " s; ";
    }
    if (!kelvo_test::loopback_round_trip(kEngineDoorPort, {tags}, quiet).starts_with("HTTP/1.1 ")) {
      found += "the engine door gave no answer within " + std::to_string(quiet) + " s; ";
    }
    return found;
  }
};

// The paths under `root` that the daemons of this run noted, relative to it.
std::set<fs::path> recorded_under(const fs::path& reports, const fs::path& root) {
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(reports)) {
    std::istringstream lines(kelvo_test::slurp(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const auto relative = fs::path(line).lexically_normal().lexically_relative(root);
      if (!relative.empty() && *relative.begin() != "..") found.insert(relative);
    }
  }
  return found;
}

enum class Kind { Regular, Absent, Other };

Kind kind_of(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return Kind::Absent;
  return S_ISREG(seen.st_mode) ? Kind::Regular : Kind::Other;
}

void make_parent(const fs::path& path) {
  if (!fs::exists(path.parent_path())) {
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  }
}

void make_fifo(const fs::path& path) {
  make_parent(path);
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
  }
}

// A FIFO in place of the file at `path`, the file kept at `aside` until it goes back.
class FifoSwap {
 public:
  FifoSwap(fs::path path, const fs::path& aside) : path_(std::move(path)), aside_(aside) {
    had_file_ = kind_of(path_) == Kind::Regular;
    if (had_file_) fs::rename(path_, aside_);
    // Made aside and renamed into place: the running daemon may write the file anew once it has
    // gone, and the FIFO then takes the place of that one.
    const fs::path made = aside_.string() + ".fifo";
    make_fifo(made);
    make_parent(path_);
    fs::rename(made, path_);
  }
  FifoSwap(const FifoSwap&) = delete;
  FifoSwap& operator=(const FifoSwap&) = delete;
  // The file goes back while the FIFO is still there; a file the daemon wrote over it stays.
  ~FifoSwap() {
    struct stat seen {};
    if (::lstat(path_.c_str(), &seen) != 0 || !S_ISFIFO(seen.st_mode)) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    if (had_file_) fs::rename(aside_, path_, ignored);
  }

 private:
  fs::path path_;
  fs::path aside_;
  bool had_file_ = false;
};

// Copies the directories and regular files under `from` to `to`, modes kept.
void copy_state(const fs::path& from, const fs::path& to) {
  for (auto entry = fs::recursive_directory_iterator(from); entry != fs::end(entry); ++entry) {
    const auto target = to / entry->path().lexically_relative(from);
    if (entry->is_symlink()) continue;
    if (entry->is_directory()) {
      fs::create_directory(target, entry->path());
    } else if (entry->is_regular_file()) {
      fs::copy_file(entry->path(), target);
    }
  }
}

// The node's environment with every path under its root moved under `root`.
std::map<std::string, std::string> environment_at(const Node& node, const fs::path& root) {
  auto values = node.env();
  const std::string from = node.root.path().string();
  for (auto& [name, value] : values) {
    if (value.starts_with(from + "/")) value = root.string() + value.substr(from.size());
  }
  return values;
}

struct StartResult {
  std::string fault;     // empty when the start passed
  bool refused = false;  // it ended by itself, naming the file
};

// A daemon started on a copy of the node's state with a FIFO at `relative`: it answers `status`
// within its limit once its socket is up and ends within its drain on SIGTERM, or it ends by
// itself at once, naming the file.
StartResult start_with_fifo(const Node& node, const fs::path& relative) {
  const kelvo_test::TempDir copy;
  copy_state(node.root.path(), copy.path());
  const auto planted = copy.path() / relative;
  if (kind_of(planted) == Kind::Regular) fs::remove(planted);
  make_fifo(planted);
  const auto values = environment_at(node, copy.path());
  const fs::path socket = values.at("KELVO_AGENT_CONTROL_SOCKET_PATH");
  auto agent = kelvo_test::owner_node::start_on_desktop(values, true);

  const auto ended_by_itself = [&](int status) -> StartResult {
    if (refused_by_name(status, agent->transcript(), {relative})) return {{}, true};
    return {"it ended with " + std::to_string(status) + " before its stop:\n" + agent->transcript(),
            false};
  };
  const auto deadline = Clock::now() + kStartLimit;
  while (kind_of(socket) == Kind::Absent) {
    if (const int status = exit_within(*agent, 50ms); status != -1) return ended_by_itself(status);
    if (Clock::now() > deadline) {
      agent->signal(SIGKILL);
      return {"held the start: no socket and no end within " + millis(kStartLimit), false};
    }
  }
  // The first cycle reads most files; the stop comes once it has reached the hub's beat, or
  // after a while when the FIFO keeps it from getting that far. Every status meanwhile answers.
  json::object status;
  const auto cycle_deadline = Clock::now() + kFirstBeat;
  for (auto listen = 10s; Clock::now() < cycle_deadline; listen = 0s) {
    if (auto fault = status_fault(socket, listen, &status); !fault.empty()) {
      // A refusal after the start closes the socket before the daemon has quite ended.
      if (const int ended = exit_within(*agent, kDrain); ended != -1) {
        return ended_by_itself(ended);
      }
      agent->signal(SIGKILL);
      return {fault, false};
    }
    const auto* beat = status.if_contains("lastHeartbeat");
    if (beat != nullptr && !beat->is_null()) break;
    exit_within(*agent, 200ms);
  }
  return {stop_fault(*agent, {relative}), false};
}

// Recording run, run time and before the start. The recording is a test build's: without the
// io-thread check no path is noted and the test fails on the empty set.
TEST(TouchedPathsDaemon, AFifoAtAnyTouchedPathHoldsNeitherStatusNorTheStop) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(kelvo_test::loopback_port_free(kEngineDoorPort));
  const auto began = Clock::now();
  Node node;
  write_doors_policy(node.policy_path);
  const std::string module = bytes_of(kFixtures / "c" / "text_stats.wasm");
  const std::string input = "one two three\nfour five\n";
  const std::string grant = grant_json(input, module, rfc3339_in(10min),
                                       kelvo_agent_core::runner::wasm_batch_runner_digest());
  script_work(node.hub, grant, input, module, input, module);
  node.hub.script({.method = "POST", .path = "/v1/agent/assignments/claim", .status = 204});
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/assignments/release",
                   .status = 202,
                   .body = R"({"schemaVersion":"kelvo.contracts/1","status":"released"})"});
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/assignments/claim",
                   .status = 200,
                   .body = grant,
                   .once = true});
  const auto journal = node.state_dir / "journal.json";

  // The recording: each request kind once, and one job to its accepted result.
  const kelvo_test::TempDir reports;
  {
    auto values = node.env();
    values["KELVO_FILE_PATH_REPORT"] = reports.path().string();
    values["KELVO_RUNNER_MIN_EXECUTION_SECONDS"] = "0";
    auto agent = kelvo_test::owner_node::start_on_desktop(values, true);
    const auto gateway = kelvo_test::until_doors_bound(*agent, {kEngineDoorPort}, 60s);
    ASSERT_TRUE(gateway) << agent->transcript();
    ASSERT_EQ(status_fault(node.socket_path, 10s), "") << agent->transcript();
    const auto app = kelvo_test::connect_app(*gateway, node.socket_path, "Recorder", R"(["jobs"])");
    ASSERT_EQ((DoorClients{*gateway, app.bearer()}.fault(kAnswerLimit.count())), "")
        << agent->transcript();
    ASSERT_EQ(verbs_fault(node.socket_path, kAnswerLimit), "") << agent->transcript();
    ASSERT_TRUE(eventually(
        [&] {
          drain(*agent);
          bool submitted = false;
          for (const auto& request : node.hub.requests()) {
            submitted = submitted || request.path == "/v1/agent/wasm-results";
          }
          return submitted && !fs::exists(journal);
        },
        90s))
        << agent->transcript();
    agent->signal(SIGTERM);
    ASSERT_EQ(exit_within(*agent, kDrain), 0) << agent->transcript();
  }
  const auto recorded = recorded_under(reports.path(), node.root.path());
  std::vector<fs::path> files;  // regular or absent now: those a FIFO can stand in for
  for (const auto& relative : recorded) {
    if (kind_of(node.root.path() / relative) != Kind::Other) files.push_back(relative);
  }
  ASSERT_FALSE(files.empty()) << "no path was recorded under " << node.root.path();
  const auto recorded_at = Clock::now();

  // At run time: one path at a time, then all of them for the stop.
  const kelvo_test::TempDir aside;
  {
    auto agent = kelvo_test::owner_node::start_on_desktop(node.env(), true);
    const auto gateway = kelvo_test::until_doors_bound(*agent, {kEngineDoorPort}, 60s);
    ASSERT_TRUE(gateway) << agent->transcript();
    ASSERT_EQ(status_fault(node.socket_path, 10s), "") << agent->transcript();
    const DoorClients clients{
        *gateway,
        kelvo_test::connect_app(*gateway, node.socket_path, "Runner", R"(["jobs"])").bearer()};
    // What the daemon holds open as another kind (its control socket) is no file to stand in for.
    const auto swappable = [&](const fs::path& relative) {
      return kind_of(node.root.path() / relative) != Kind::Other;
    };
    for (std::size_t index = 0; index < files.size(); ++index) {
      const auto& relative = files[index];
      if (!swappable(relative)) continue;
      const FifoSwap swap(node.root.path() / relative, aside.path() / std::to_string(index));
      EXPECT_EQ(clients.fault(kAnswerLimit.count()), "")
          << relative << ", FIFO put there at run time";
      EXPECT_EQ(verbs_fault(node.socket_path, kAnswerLimit), "")
          << relative << ", FIFO put there at run time";
      EXPECT_EQ(status_fault(node.socket_path), "") << relative << ", FIFO put there at run time";
      drain(*agent);
      ASSERT_EQ(agent->wait(0ms), -1)
          << relative << ", FIFO put there at run time: the daemon ended\n"
          << agent->transcript();
    }
    std::vector<std::unique_ptr<FifoSwap>> all;
    for (std::size_t index = 0; index < files.size(); ++index) {
      if (!swappable(files[index])) continue;
      all.push_back(std::make_unique<FifoSwap>(node.root.path() / files[index],
                                               aside.path() / std::to_string(index)));
    }
    EXPECT_EQ(status_fault(node.socket_path), "") << "FIFOs at every path at run time";
    EXPECT_EQ(stop_fault(*agent, files), "") << "FIFOs at every path at run time";
  }
  const auto ran_at = Clock::now();

  // Before the start: each path on a copy of the state, a few copies at once.
  std::vector<StartResult> starts(files.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> starters;
  for (std::size_t slot = 0; slot < kStartsAtOnce; ++slot) {
    starters.emplace_back([&] {
      for (std::size_t index = next++; index < files.size(); index = next++) {
        try {
          starts[index] = start_with_fifo(node, files[index]);
        } catch (const std::exception& error) {
          starts[index] = {std::string("the test's own step failed: ") + error.what(), false};
        }
      }
    });
  }
  for (auto& starter : starters) starter.join();
  std::size_t refused = 0;
  for (std::size_t index = 0; index < files.size(); ++index) {
    EXPECT_EQ(starts[index].fault, "") << files[index] << ", FIFO there before the start";
    refused += starts[index].refused ? 1U : 0U;
  }

  std::cout << recorded.size() << " paths recorded under the node, " << files.size()
            << " regular or absent; " << refused << " starts refused by name; recording "
            << millis(recorded_at - began) << ", run time " << millis(ran_at - recorded_at)
            << ", before the start " << millis(Clock::now() - ran_at) << "\n";
  for (std::size_t index = 0; index < files.size(); ++index) {
    std::cout << "  " << files[index].string()
              << (starts[index].refused ? " (a start with a FIFO there refuses it)" : "") << "\n";
  }
}

}  // namespace touched_paths

}  // namespace
