// The app gateway, the engine door and the control socket of the real daemon against a hostile
// local program: a descriptor shortage with a flood of connections, idle connections reopened as
// soon as they are cut, and FIFOs planted where the daemon's state files belong.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "owner_node_fixture.hpp"
#include "support/control_status.hpp"
#include "support/daemon_events.hpp"
#include "support/foreign_crowd.hpp"
#include "support/gateway_app.hpp"
#include "support/loopback_ports.hpp"
#include "support/needs.hpp"
#include "support/settled_count.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;
using kelvo_test::RunningProcess;
using kelvo_test::said_within;

constexpr std::uint16_t kEngineDoorPort = 11435;
constexpr std::uint16_t kLmStudioDoorPort = 1235;

void write_doors_policy(const fs::path& path, bool lm_studio) {
  std::ofstream(path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true,"engineModels":true,)"
      << R"("engineServe":true,"engineDoor":true,"engineDoorLmStudio":)"
      << (lm_studio ? "true" : "false") << "}";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

struct Door {
  std::string name;  // as the "accept-starved" event names it
  std::uint16_t port = 0;
  std::string path;  // a route each door answers 200 without a token

  // As the daemon's plan of its descriptors names the door.
  std::string seat_name() const {
    return name == "engine-door" ? name + ":" + std::to_string(port) : name;
  }

  std::string request() const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
  }
  bool served(long quiet_seconds = 5) const {
    return answer(quiet_seconds).starts_with("HTTP/1.1 200");
  }
  std::string answer(long quiet_seconds) const {
    return kelvo_test::loopback_round_trip(port, {request()}, quiet_seconds);
  }
};

// The daemon with both doors bound, the gateway's port read from its event; under a soft and
// hard descriptor limit of `descriptors` when one is given, as `ulimit -n` sets it; with the LM
// Studio port of the engine door as well when asked.
struct DoorsDaemon {
  std::unique_ptr<RunningProcess> agent;
  std::vector<Door> doors;

  explicit DoorsDaemon(const Node& node, const std::map<std::string, std::string>& extra = {},
                       std::optional<unsigned> descriptors = std::nullopt, bool lm_studio = false) {
    write_doors_policy(node.policy_path, lm_studio);
    auto env = node.env();
    for (const auto& [name, value] : extra) env[name] = value;
    const std::string agent_path = kelvo_test::kAgent.string();
    agent = descriptors ? std::make_unique<RunningProcess>(
                              "/bin/sh",
                              std::vector<std::string>{"/bin/sh", "-c",
                                                       "ulimit -n " + std::to_string(*descriptors) +
                                                           " && exec '" + agent_path + "' run"},
                              env)
                        : std::make_unique<RunningProcess>(
                              agent_path, std::vector<std::string>{agent_path, "run"}, env);
    std::vector<std::uint16_t> engine_ports{kEngineDoorPort};
    if (lm_studio) engine_ports.push_back(kLmStudioDoorPort);
    const auto gateway = kelvo_test::until_doors_bound(*agent, engine_ports, 30s);
    if (!gateway) throw std::runtime_error(agent->transcript());
    doors = {{"app-gateway", *gateway, "/v1/app/hello"},
             {"engine-door", kEngineDoorPort, "/api/version"}};
    if (lm_studio) doors.push_back({"engine-door", kLmStudioDoorPort, "/api/version"});
  }

  ~DoorsDaemon() {
    agent->signal(SIGTERM);
    agent->wait(20s);
  }
};

bool engine_door_port_free() { return kelvo_test::loopback_port_free(kEngineDoorPort); }

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// A flood of connections while the daemon has almost no descriptor left: each door reports the
// shortage once and keeps listening, and once the flood is released a good client is answered
// on both doors within two seconds, with the limit still lowered.
TEST(DoorsUnderPressure, ADescriptorShortageStarvesTheDoorsOnlyWhileItLasts) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  // The sanitizers' own type check needs a descriptor; the shim stands it down while none is left.
  DoorsDaemon daemon(
      node, {{"LD_PRELOAD", KELVO_TYPE_CHECK_SHIM}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  const pid_t pid = daemon.agent->pid();
  const rlimit lowered{.rlim_cur = open_descriptors(pid) + 4, .rlim_max = RLIM_INFINITY};
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit kept{.rlim_cur = lowered.rlim_cur, .rlim_max = original.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &kept, nullptr), 0);

  std::vector<int> flood;
  for (const auto& door : daemon.doors) {
    for (int i = 0; i < 64; ++i) {
      const int fd = kelvo_test::connect_loopback(door.port);
      ASSERT_GE(fd, 0) << door.name;
      flood.push_back(fd);
    }
  }
  std::set<std::string> starved;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (starved.size() < daemon.doors.size() && std::chrono::steady_clock::now() < deadline) {
    const auto event = kelvo_test::until_daemon_event(*daemon.agent, "accept-starved", 1s);
    if (!event) continue;
    starved.emplace(event->at("door").as_string());
    EXPECT_EQ(event->at("error"), "Too many open files") << json::serialize(*event);
  }
  EXPECT_EQ(starved, (std::set<std::string>{"app-gateway", "engine-door"}))
      << daemon.agent->transcript();

  for (const int fd : flood) ::close(fd);
  for (const auto& door : daemon.doors) {
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < give_up) served = door.served(1);
    EXPECT_TRUE(served) << door.name << " did not answer within 2 s of the flood's release";
  }
}

// Connections that never send a byte and are reopened the moment the daemon cuts them: one
// thread keeps 32 of them on a door while a good client tries 49 times.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, std::size_t size) : port_(port) {
    for (std::size_t i = 0; i < size; ++i) sockets_.push_back(kelvo_test::connect_loopback(port));
    worker_ = std::thread([this] { keep_up(); });
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  ~IdleCrowd() {
    stop_ = true;
    worker_.join();
    for (const int fd : sockets_) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::size_t reopened() const { return reopened_; }

 private:
  void keep_up() {
    while (!stop_) {
      std::vector<pollfd> polled;
      for (const int fd : sockets_) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte = 0;
        if (polled[i].fd >= 0 && ::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        if (sockets_[i] >= 0) ::close(sockets_[i]);
        sockets_[i] = kelvo_test::connect_loopback(port_);
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> sockets_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> reopened_ = 0;
  std::thread worker_;
};

TEST(DoorsUnderPressure, ReconnectingIdleClientsLeaveRoomForAGoodOne) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  DoorsDaemon daemon(node);
  for (const auto& door : daemon.doors) {
    IdleCrowd crowd(door.port, 32);
    std::this_thread::sleep_for(200ms);  // every permit held before the first try
    int served = 0;
    for (int attempt = 0; attempt < 49; ++attempt) served += door.served() ? 1 : 0;
    EXPECT_GE(served, 45) << door.name;
    EXPECT_GT(crowd.reopened(), 0U) << door.name << ": no idle connection was ever cut";
  }
}

// Another user's program keeps 32 connections on each door that send a whole POST head and never
// the body, opening a new one whenever one is cut: a body a second late loses its permit to a
// newcomer, so a client that speaks is served within 2 s throughout.
TEST(DoorsUnderPressure, ConnectionsStalledInTheirBodyLeaveRoomForAGoodClient) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  DoorsDaemon daemon(node);
  // Routes whose body is read before any caller check.
  const std::map<std::string, std::string> stalled_posts{{"app-gateway", "/v1/app/connect"},
                                                         {"engine-door", "/api/show"}};
  for (const auto& door : daemon.doors) {
    const std::string head = "POST " + stalled_posts.at(door.name) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door.port) +
                             "\r\nContent-Length: 100\r\n\r\n";
    const kelvo_test::ForeignCrowd crowd("127.0.0.1", door.port, 32, head);
    ASSERT_TRUE(crowd.started());
    // Every permit held and every body late before the first try.
    std::this_thread::sleep_for(1500ms);
    const auto until = std::chrono::steady_clock::now() + 4s;
    int tries = 0;
    while (std::chrono::steady_clock::now() < until) {
      ++tries;
      const auto give_up = std::chrono::steady_clock::now() + 2s;
      bool served = false;
      while (!served && std::chrono::steady_clock::now() < give_up) served = door.served(1);
      ASSERT_TRUE(served) << door.name << ": try " << tries << " was not served within 2 s";
      std::this_thread::sleep_for(200ms);
    }
  }
}

// Each file the daemon reads at start or on a request, where it sits in the node, and how a
// FIFO planted there is refused: the words of the refusal, found on the daemon's output or in its
// status answer.
enum class Said { OnOutput, InStatus };

struct PlantedFile {
  std::string name;
  fs::path (*where)(const Node&);
  Said said;
  std::string refusal;
};

const std::vector<PlantedFile>& planted_files() {
  static const std::vector<PlantedFile> files = {
      {"policy", [](const Node& node) { return node.policy_path; }, Said::OnOutput,
       "policy.json: the contribution policy must be a bounded private regular file"},
      {"membership", [](const Node& node) { return node.state_dir / "membership.json"; },
       Said::OnOutput, "membership.json: the file is not a regular file"},
      {"hub CA", [](const Node& node) { return node.ca_path; }, Said::OnOutput,
       "/ca.pem is not a regular file"},
      {"sealed WebDAV access",
       [](const Node& node) { return node.state_dir / "sealed-webdav-access.json"; },
       Said::InStatus, R"(sealed-webdav-access.json: the file is not a regular file")"},
      {"work journal", [](const Node& node) { return node.state_dir / "journal.json"; },
       Said::OnOutput,
       "journal.json: work journal must be a regular file, at most 1 MiB, without group/world "
       "access"},
      {"app registry", [](const Node& node) { return node.state_dir / "app-tokens.json"; },
       Said::InStatus, "app-tokens.json: the file is not a regular file"},
      {"app operations",
       [](const Node& node) { return node.state_dir / "app-operations" / "operations.json"; },
       Said::OnOutput, "operations.json: the file is not a regular file"},
      {"agent registry",
       [](const Node& node) { return node.state_dir / "agents" / "registry.json"; }, Said::OnOutput,
       "registry.json: the file is not a regular file"},
      {"bridge registry",
       [](const Node& node) { return node.state_dir / "bridges" / "telegram.json"; },
       Said::OnOutput, "telegram.json: the file is not a regular file"},
  };
  return files;
}

void plant_fifo(const fs::path& path) {
  if (!fs::exists(path.parent_path())) {
    fs::create_directory(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::remove(path);
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// The daemon with its standard error on the same lines as its events.
std::unique_ptr<RunningProcess> start_with_errors(const Node& node) {
  return std::make_unique<RunningProcess>(
      "/bin/sh",
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec '" + kelvo_test::kAgent.string() + "' run 2>&1"},
      node.env());
}

std::optional<json::object> status_within(const fs::path& socket, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (fs::exists(socket)) return kelvo_test::control_status(socket);
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// A FIFO where a state file belongs never holds the daemon's start: it either ends at once with
// the file's refusal or runs with the refusal on its output or in its status answer; the FIFO is
// left as it was.
TEST(DoorsUnderPressure, AFifoAtAStatePathIsRefusedByNameAtStart) {
  for (const auto& file : planted_files()) {
    Node node;
    const auto path = file.where(node);
    plant_fifo(path);
    auto agent = start_with_errors(node);
    if (file.said == Said::OnOutput) {
      EXPECT_TRUE(said_within(*agent, file.refusal, 20s)) << file.name << "\n"
                                                          << agent->transcript();
    } else {
      const auto status = status_within(node.socket_path, 20s);
      ASSERT_TRUE(status) << file.name << ": no status answer\n" << agent->transcript();
      EXPECT_NE(json::serialize(*status).find(file.refusal), std::string::npos) << file.name;
    }
    EXPECT_TRUE(fs::is_fifo(path)) << file.name;
  }
}

// FIFOs swapped in for the state files while the daemon runs stall none of its doors: the
// control socket, the gateway and the engine door answer at once (the doors refuse, having no
// policy they can read), and the next policy read refuses the FIFO by name. The work journal is
// left out: one that cannot be read ends the daemon, named, as at start.
TEST(DoorsUnderPressure, FifosSwappedInAtRunTimeStallNoDoor) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  DoorsDaemon daemon(node);
  for (const auto& file : planted_files()) {
    if (file.name != "work journal") plant_fifo(file.where(node));
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(status_within(node.socket_path, 2s)) << "round " << round;
    for (const auto& door : daemon.doors) {
      EXPECT_TRUE(door.answer(2).starts_with("HTTP/1.1 ")) << door.name << ", round " << round;
    }
  }
  const auto policy = kelvo_test::until_daemon_event(*daemon.agent, "policy", 20s);
  ASSERT_TRUE(policy) << daemon.agent->transcript();
  EXPECT_EQ(policy->at("status"), "invalid");
  EXPECT_EQ(std::string(policy->at("error").as_string()),
            node.policy_path.string() +
                ": the contribution policy must be a bounded private regular file");
  for (const auto& file : planted_files()) {
    if (file.name != "work journal") {
      EXPECT_TRUE(fs::is_fifo(file.where(node))) << file.name;
    }
  }
}

// A same-user program's control connections that never send a byte, as many as the socket has
// places, each opened again the moment the daemon cuts it.
class SilentControlCrowd {
 public:
  SilentControlCrowd(const fs::path& socket, std::size_t size) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, socket.c_str(), sizeof(address_.sun_path) - 1);
    for (std::size_t i = 0; i < size; ++i) sockets_.push_back(open());
    worker_ = std::thread([this] { keep_up(); });
  }
  SilentControlCrowd(const SilentControlCrowd&) = delete;
  SilentControlCrowd& operator=(const SilentControlCrowd&) = delete;
  ~SilentControlCrowd() {
    stop_ = true;
    worker_.join();
    for (const int fd : sockets_) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::size_t reopened() const { return reopened_; }

 private:
  int open() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void keep_up() {
    while (!stop_) {
      std::vector<pollfd> polled;
      for (const int fd : sockets_) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte = 0;
        // A refusal's bytes are read and dropped; only the end of the stream reopens.
        if (polled[i].fd >= 0 && ::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        if (sockets_[i] >= 0) ::close(sockets_[i]);
        sockets_[i] = open();
        ++reopened_;
      }
    }
  }

  sockaddr_un address_{};
  std::vector<int> sockets_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> reopened_ = 0;
  std::thread worker_;
};

// 128 silent control connections reopened as soon as they are cut, for 15 s: a client that speaks
// takes the place of the longest silent one, so it is served within a second throughout.
TEST(DoorsUnderPressure, ReopenedSilentControlConnectionsLeaveRoomForAClient) {
  Node node;
  RunningProcess agent(kelvo_test::kAgent,
                       std::vector<std::string>{kelvo_test::kAgent.string(), "run"}, node.env());
  ASSERT_TRUE(status_within(node.socket_path, 20s)) << agent.transcript();
  const SilentControlCrowd crowd(node.socket_path, 128);
  // Every place held, and silent past its grace, before the first try.
  std::this_thread::sleep_for(1s);
  const auto served_within = [&](std::chrono::steady_clock::time_point give_up) {
    while (std::chrono::steady_clock::now() < give_up) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      const auto answer = kelvo_agent::control_client::request(
          node.socket_path,
          json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}},
          std::max(left, std::chrono::milliseconds(1)), 1 << 22);
      if (answer && answer->is_object() && answer->as_object().contains("status") &&
          answer->at("status") == "ok") {
        return true;
      }
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 15s;
  int tries = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++tries;
    ASSERT_TRUE(served_within(std::chrono::steady_clock::now() + 1s))
        << "try " << tries << " was not served within 1 s\n"
        << agent.transcript();
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_GT(crowd.reopened(), 0U) << "no silent connection was ever cut";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(20s), 0) << agent.transcript();
}

// Connections to the control socket that send nothing, opened without waiting (a full backlog
// refuses the rest); all of them closed when the flood goes.
class ControlFlood {
 public:
  ControlFlood(const fs::path& socket, std::size_t size) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    for (std::size_t i = 0; i < size; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      sockets_.push_back(fd);
    }
  }
  ControlFlood(const ControlFlood&) = delete;
  ControlFlood& operator=(const ControlFlood&) = delete;
  ~ControlFlood() {
    for (const int fd : sockets_) ::close(fd);
  }
  std::size_t size() const { return sockets_.size(); }

 private:
  std::vector<int> sockets_;
};

// A same-user program that holds many control connections while the daemon has 64 descriptors:
// whatever the daemon's cycle meets meanwhile (a probe, the work journal) is a passing shortage,
// so the run goes on, and after each flood the control socket and both doors answer again.
TEST(DoorsUnderPressure, HeldControlConnectionsUnderALowLimitNeverEndTheRun) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  DoorsDaemon daemon(
      node, {{"LD_PRELOAD", KELVO_TYPE_CHECK_SHIM}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  const pid_t pid = daemon.agent->pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit lowered{.rlim_cur = 64, .rlim_max = original.rlim_max};
  ASSERT_GT(64U, open_descriptors(pid)) << "the daemon holds too many descriptors already";
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  // Five floods of four seconds span a cycle of the daemon at least.
  std::int64_t slowest_ms = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("flood " + std::to_string(round));
    {
      const ControlFlood flood(node.socket_path, 300);
      EXPECT_GT(flood.size(), 64U);
      std::this_thread::sleep_for(4s);
    }
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(status_within(node.socket_path, 5s)) << daemon.agent->transcript();
    for (const auto& door : daemon.doors) {
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      bool served = false;
      while (!served && std::chrono::steady_clock::now() < give_up) served = door.served(1);
      EXPECT_TRUE(served) << door.name;
    }
    slowest_ms =
        std::max<std::int64_t>(slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - released)
                                               .count());
    // Still running: a shortage is never the run's end.
    ASSERT_EQ(daemon.agent->wait(0ms), -1) << daemon.agent->transcript();
  }
  RecordProperty("slowestAnswerAfterAFloodMilliseconds", static_cast<int>(slowest_ms));
}

// Adds to `crowds` another user's crowd of `size` connections on each door, each sending a whole
// POST head to a route whose body is read before any caller check and then dripping one body
// byte every 0.9 s, opened again whenever it is cut.
void drip_on_each_door(const std::vector<Door>& doors, std::size_t size,
                       std::vector<std::unique_ptr<kelvo_test::ForeignCrowd>>& crowds) {
  const std::map<std::string, std::string> posts{{"app-gateway", "/v1/app/connect"},
                                                 {"engine-door", "/api/show"}};
  for (const auto& door : doors) {
    const std::string head = "POST " + posts.at(door.name) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door.port) +
                             "\r\nContent-Length: 100000\r\n\r\n";
    crowds.push_back(
        std::make_unique<kelvo_test::ForeignCrowd>("127.0.0.1", door.port, size, head, 900ms));
    ASSERT_TRUE(crowds.back()->started());
  }
}

// Another user's program keeps 32 connections on each door that send a whole POST head and then
// drip one body byte every 0.9 s, opening a new one whenever one is cut: a body slower than the
// doors' rate loses its place to a newcomer as a silent one does, so for 75 s a client that
// speaks is answered within 2 s at either door.
TEST(DoorsUnderPressure, BodiesThatDripLeaveRoomForAGoodClientThroughout) {
  KELVO_NEED_PRIVATE_HOST();
  KELVO_NEED(::geteuid() == 0, "the dripping crowd runs as another user (65534): needs root");
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  DoorsDaemon daemon(node);
  const pid_t pid = daemon.agent->pid();
  const auto before = open_descriptors(pid);
  std::vector<std::unique_ptr<kelvo_test::ForeignCrowd>> crowds;
  ASSERT_NO_FATAL_FAILURE(drip_on_each_door(daemon.doors, 32, crowds));
  // Every place held and every drip judged before the first try.
  std::this_thread::sleep_for(2500ms);
  ASSERT_GE(open_descriptors(pid), before + 60) << "the crowds hold no places";
  std::chrono::milliseconds worst{0};
  int tries = 0;
  const auto until = std::chrono::steady_clock::now() + 75s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& door : daemon.doors) {
      ++tries;
      const auto asked = std::chrono::steady_clock::now();
      bool served = false;
      while (!served && std::chrono::steady_clock::now() < asked + 2s) served = door.served(1);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - asked);
      worst = std::max(worst, took);
      ASSERT_TRUE(served) << door.name << ": try " << tries << " was not answered within 2 s";
    }
    std::this_thread::sleep_for(200ms);
  }
  RecordProperty("worstAnswerMilliseconds", static_cast<int>(worst.count()));
  RecordProperty("tries", tries);
}

// Each door's places as the daemon said at start, when the limit left any door fewer than usual.
std::map<std::string, std::size_t> reduced_places(const RunningProcess& agent,
                                                  unsigned descriptor_limit) {
  std::map<std::string, std::size_t> places;
  for (const auto& event : kelvo_test::daemon_events_read(
           agent, [](std::string_view name) { return name == "door-places-reduced"; })) {
    if (event.at("descriptorLimit").to_number<unsigned>() != descriptor_limit) continue;
    for (const auto& door : event.at("doors").as_array()) {
      places[std::string(door.at("door").as_string())] = door.at("places").to_number<std::size_t>();
    }
  }
  return places;
}

// The owner's status under a hard limit of 128 descriptors while another user's program keeps 300
// connections on each door reached over TCP (the gateway and both engine door ports), each
// dripping a body byte every 0.9 s and opened again whenever it is cut, for 40 s: the doors spend
// all their part of the descriptors, and the control socket, whose seats are its own, answers
// every time.
TEST(DoorsUnderPressure, AnotherUsersCrowdsOnTheTcpDoorsNeverTakeTheOwnersSeats) {
  KELVO_NEED_PRIVATE_HOST();
  KELVO_NEED(::geteuid() == 0, "the crowds run as another user (65534): needs root");
  ASSERT_TRUE(engine_door_port_free());
  ASSERT_TRUE(kelvo_test::loopback_port_free(kLmStudioDoorPort));
  Node node;
  DoorsDaemon daemon(node, {}, 128, true);
  const pid_t pid = daemon.agent->pid();
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  ASSERT_EQ(limit.rlim_max, 128U);
  ASSERT_EQ(daemon.doors.size(), 3U);
  // Each door holds at least its places once its crowd comes.
  const auto places = reduced_places(*daemon.agent, 128);
  std::size_t held = 0;
  for (const auto& door : daemon.doors) {
    ASSERT_TRUE(places.contains(door.seat_name())) << daemon.agent->transcript();
    held += places.at(door.seat_name());
  }
  const auto before = open_descriptors(pid);
  std::vector<std::unique_ptr<kelvo_test::ForeignCrowd>> crowds;
  ASSERT_NO_FATAL_FAILURE(drip_on_each_door(daemon.doors, 300, crowds));
  std::this_thread::sleep_for(2s);
  std::size_t peak = open_descriptors(pid);
  EXPECT_GE(peak, before + held) << "the crowds hold no places";
  int asked = 0;
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until) {
    ++asked;
    if (status_within(node.socket_path, 3s)) ++answered;
    peak = std::max(peak, open_descriptors(pid));
    std::this_thread::sleep_for(500ms);
  }
  crowds.clear();
  RecordProperty("statusAsked", asked);
  RecordProperty("statusAnswered", answered);
  RecordProperty("peakDescriptors", static_cast<int>(peak));
  EXPECT_EQ(answered, asked) << "the owner's status went unanswered";
  EXPECT_EQ(daemon.agent->transcript().find("accept-starved"), std::string::npos)
      << daemon.agent->transcript();
}

// Under hard descriptor limits of 128 and 256, another user's program trickles 40 connections on
// the gateway and on each engine door port for 30 s, each sending a byte of a head that never
// ends every 0.5 s and opened again whenever it is cut, while the owner's own program holds 128
// silent control connections: every door has a seat beyond its places at any limit, so a
// newcomer is always accepted and takes a silent holder's place, and every probe of each door and
// every `status` is answered.
TEST(DoorsUnderPressure, TricklingCrowdsUnderLowLimitsLeaveEveryDoorAnswering) {
  KELVO_NEED_PRIVATE_HOST();
  KELVO_NEED(::geteuid() == 0, "the trickling crowds run as another user (65534): needs root");
  ASSERT_TRUE(engine_door_port_free());
  ASSERT_TRUE(kelvo_test::loopback_port_free(kLmStudioDoorPort));
  for (const unsigned limit : {128U, 256U}) {
    SCOPED_TRACE(limit);
    Node node;
    DoorsDaemon daemon(node, {}, limit, true);
    const auto places = reduced_places(*daemon.agent, limit);
    ASSERT_TRUE(places.contains("control-socket")) << daemon.agent->transcript();
    ASSERT_TRUE(places.contains("app-gateway")) << daemon.agent->transcript();
    EXPECT_LT(places.at("control-socket"), 128U);
    std::vector<std::unique_ptr<kelvo_test::ForeignCrowd>> crowds;
    for (const auto& door : daemon.doors) {
      const std::string head = "GET " + door.path +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door.port) +
                               "\r\nX-Trickle: ";
      crowds.push_back(
          std::make_unique<kelvo_test::ForeignCrowd>("127.0.0.1", door.port, 40, head, 500ms));
      ASSERT_TRUE(crowds.back()->started());
    }
    const ControlFlood owners(node.socket_path, 128);
    ASSERT_EQ(owners.size(), 128U);
    // Every place held, and silent past its grace, before the first probe.
    std::this_thread::sleep_for(1500ms);
    std::map<std::string, std::pair<int, int>> probes;  // asked, answered
    std::map<std::string, std::string> missed;          // the first unanswered probe's answer
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& door : daemon.doors) {
        auto& [asked, answered] = probes[door.seat_name()];
        ++asked;
        const auto got = door.answer(10);
        if (got.starts_with("HTTP/1.1 200")) {
          ++answered;
        } else if (!missed.contains(door.seat_name())) {
          missed[door.seat_name()] = got.substr(0, got.find('\r'));
        }
      }
      auto& [asked, answered] = probes["status"];
      ++asked;
      const auto answer = kelvo_agent::control_client::request(
          node.socket_path,
          json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 10s,
          1 << 22);
      if (answer && answer->is_object() && answer->as_object().contains("status") &&
          answer->at("status") == "ok") {
        ++answered;
      } else if (!missed.contains("status")) {
        missed["status"] = answer ? json::serialize(*answer) : answer.error().message();
      }
      std::this_thread::sleep_for(300ms);
    }
    crowds.clear();
    for (const auto& [probe, counts] : probes) {
      RecordProperty(std::to_string(limit) + ":" + probe, counts.second);
      EXPECT_EQ(counts.second, counts.first) << probe << " went unanswered: " << missed[probe];
    }
  }
}

// A gateway job submitted under the flood: a busy door is asked again, under the same key, until
// the job is answered or `limit` passes.
std::optional<json::object> submit_through(std::uint16_t port, const kelvo_test::ConnectedApp& app,
                                           std::chrono::seconds limit) {
  const std::string body = R"({"moduleDigest":")" + kelvo_test::sha256_text("module") +
                           R"(","inputs":[{"digest":")" + kelvo_test::sha256_text("hello") +
                           R"(","sizeBytes":5}]})";
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto reply = kelvo_test::call(port, "POST", "/v1/app/jobs/submit", body,
                                        app.bearer() + "Idempotency-Key: flooded-batch-000001\r\n");
    if (reply.status == 200) return reply.body;
    if (reply.status != 503 && reply.status != 0) return std::nullopt;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// Another user's program opens 1,000 connections a second at each door for 10 s, each sending a
// byte of a head that never ends every 0.3 s, against a daemon under a limit of 1,024
// descriptors: each door holds what its budget allows and leaves the rest to the kernel's
// backlog, so the daemon stays under half its limit and never runs short, the owner's status
// answers throughout and a gateway job goes through.
TEST(DoorsUnderPressure, AFloodFromAnotherUserKeepsTheDaemonUnderHalfItsDescriptors) {
  KELVO_NEED_PRIVATE_HOST();
  KELVO_NEED(::geteuid() == 0, "the flood runs as another user (65534): needs root");
  ASSERT_TRUE(engine_door_port_free());
  Node node;
  node.hub.app_submission({{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}});
  DoorsDaemon daemon(node, {}, 1024);
  const pid_t pid = daemon.agent->pid();
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  ASSERT_EQ(limit.rlim_cur, 1024U);
  const auto& gateway = daemon.doors.at(0);
  const auto app =
      kelvo_test::connect_app(gateway.port, node.socket_path, "Flooded", R"(["jobs"])");

  std::atomic<bool> flooding = true;
  std::atomic<std::size_t> peak = 0;
  std::thread sampling([&] {
    while (flooding) {
      peak = std::max(peak.load(), open_descriptors(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  RunningProcess flood(KELVO_DOOR_FLOOD,
                       {KELVO_DOOR_FLOOD, "10", "1000", "300", std::to_string(gateway.port),
                        std::to_string(kEngineDoorPort)},
                       {{"PATH", "/usr/bin:/bin"}});
  const auto began = std::chrono::steady_clock::now();
  int asked = 0;
  int answered = 0;
  std::optional<json::object> job;
  while (std::chrono::steady_clock::now() < began + 10s) {
    ++asked;
    if (status_within(node.socket_path, 3s)) ++answered;
    if (!job && std::chrono::steady_clock::now() > began + 3s) {
      job = submit_through(gateway.port, app, 20s);
    }
    std::this_thread::sleep_for(500ms);
  }
  const auto report = flood.next_line(30s);
  flooding = false;
  sampling.join();

  ASSERT_TRUE(report) << "the flood did not report";
  const auto counts = json::parse(*report).as_object();
  RecordProperty("floodConnections", static_cast<int>(counts.at("opened").to_number<int>()));
  RecordProperty("peakDescriptors", static_cast<int>(peak.load()));
  EXPECT_EQ(counts.at("uid"), 65534) << *report;
  EXPECT_GT(counts.at("opened").to_number<int>(), 10'000) << *report;
  EXPECT_LT(peak.load(), 512U) << "of a limit of 1024";
  EXPECT_EQ(answered, asked) << "the owner's status went unanswered";
  ASSERT_TRUE(job) << "no gateway job went through\n" << daemon.agent->transcript();
  EXPECT_EQ(job->at("operation").at("phase"), "active") << json::serialize(*job);
  EXPECT_EQ(daemon.agent->transcript().find("accept-starved"), std::string::npos)
      << daemon.agent->transcript();
}

// A client that shuts its sending side once its request is out, reads what the door sends ahead
// and then closes, has gone: the door notices within a few seconds and stops reading the hub, on
// the gateway's long poll of a chat and on the engine door's wait for an embedding. An HTTP/1.1
// client is sent interim answers it would reset; an HTTP/1.0 one reads none, and is sent only the
// answer's first bytes, so its end of the connection is looked up instead.
TEST(DoorsUnderPressure, AHalfClosedClientThatThenClosesEndsItsWaitAtEitherDoor) {
  KELVO_NEED_PRIVATE_HOST();
  ASSERT_TRUE(engine_door_port_free());
  namespace runner = kelvo_agent_core::runner;
  Node node;
  // Each read hands out one character and no embedding finishes, so neither wait ends by itself.
  node.hub.serving({{"runners", json::array{runner::llm_generate_runner_digest(),
                                            runner::embed_serve_runner_digest()}},
                    {"nodes", json::array{json::object{}}},
                    {"chatDigest", "sha256:" + std::string(64, 'c')},
                    {"answer", "an answer that is never read to its end"},
                    {"chunks", 3},
                    {"sliceChars", 1},
                    {"embeddingDigest", "sha256:" + std::string(64, 'e')},
                    {"dimensions", 4},
                    {"embedPending", true},
                    {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  DoorsDaemon daemon(node);
  const auto& gateway = daemon.doors.at(0);
  const auto app = kelvo_test::connect_app(gateway.port, node.socket_path, "Leaver", R"(["llm"])");
  const auto post = [](std::string_view version, std::uint16_t port, std::string_view path,
                       const std::string& headers, const std::string& body) {
    return "POST " + std::string(path) + " " + std::string(version) +
           "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Wait {
    std::string name;
    std::uint16_t port;
    std::string path;
    std::string headers;
    std::string body;
    std::string reads;  // the hub path the wait reads
  };
  const std::vector<Wait> waits = {
      {"the gateway's long poll", gateway.port, "/v1/chat/completions", app.bearer(),
       R"({"model":"chat","messages":[{"role":"user","content":"tides?"}]})",
       "/v1/agent/consume/llm-runs/"},
      {"the engine door's embedding",
       kEngineDoorPort,
       "/v1/embeddings",
       {},
       R"({"model":"embed","input":"tides"})",
       "/v1/agent/consume/embeddings/"},
  };
  struct Version {
    std::string_view name;
    std::string_view ahead;  // what the door sends ahead of the answer
  };
  const Version versions[] = {{"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"},
                              {"HTTP/1.0", "HTTP/1.1 "}};
  for (const auto& version : versions) {
    for (const auto& wait : waits) {
      SCOPED_TRACE(wait.name + " of an " + std::string(version.name) + " client");
      const auto reads = [&] {
        std::size_t count = 0;
        for (const auto& request : node.hub.requests()) {
          if (request.method == "GET" && request.path.starts_with(wait.reads)) ++count;
        }
        return count;
      };
      const auto before = reads();
      const auto request = post(version.name, wait.port, wait.path, wait.headers, wait.body);
      const int fd = kelvo_test::connect_loopback(wait.port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      ::shutdown(fd, SHUT_WR);
      // What the door sends ahead is read, so the close leaves nothing unread to reset with.
      const timeval timeout{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string ahead(64, '\0');
      const auto got = ::recv(fd, ahead.data(), ahead.size(), 0);
      ahead.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      EXPECT_EQ(ahead, version.ahead);
      const auto polling = std::chrono::steady_clock::now() + 20s;
      while (reads() < before + 2 && std::chrono::steady_clock::now() < polling) {
        daemon.agent->next_line(50ms);
      }
      ASSERT_GE(reads(), before + 2) << daemon.agent->transcript();
      ::close(fd);
      const auto at_close = reads();
      // A read already sent when the client left may land late; after those, none comes, where a
      // wait still running would read the hub every half second.
      EXPECT_TRUE(kelvo_test::count_settles(reads, 1500ms, 15s)) << "the hub was read on";
      // Each read after the close is half a second the wait ran on.
      const auto after = static_cast<int>(reads() - at_close);
      EXPECT_LE(after, 8) << "the wait ran on for more than a few seconds";
      RecordProperty(std::string(wait.port == kEngineDoorPort ? "engineDoor" : "gateway") +
                         (version.name == "HTTP/1.0" ? "Http10" : "Http11") + "ReadsAfterClose",
                     after);
    }
  }
}

}  // namespace
