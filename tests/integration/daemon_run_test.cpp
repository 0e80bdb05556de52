// `run` through the real executable against the fake hub over TLS: start-up order, the stop
// and its bounded drain, a stalled hub during the cycle and the drain, the identity hand-off,
// the local doors and the account view of the status answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
#include "agent/doors/doors.hpp"
#include "agent/identity/identity_handoff.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/agent_path.hpp"
#include "support/control_status.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/silent_socket.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

using kelvo_test::kAgent;
// The node of the journal fixtures.
constexpr std::string_view kRunNodeId = "11111111-2222-4333-8444-555555555555";

std::string credential_text() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

kelvo_agent::identity::IdentityRecord identity_record(
    std::string_view expires_at = "2099-01-01T00:00:00Z", std::string_view node_id = kRunNodeId) {
  kelvo_agent::identity::IdentityRecord record;
  record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
  record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  record.node_id = *kelvo_support::Uuid::parse(node_id);
  record.credential = credential_text();
  record.credential_expires_at = std::string(expires_at);
  return record;
}

json::object parse_event(const std::string& line) {
  auto value = json::parse(line);
  EXPECT_TRUE(value.is_object()) << line;
  auto object = value.as_object();
  EXPECT_EQ(object["schemaVersion"], "kelvo.agent-contribution-daemon/1") << line;
  return object;
}

// The event after the launch gate's "launch", which every start prints first.
json::object second_event(const std::string& transcript) {
  const auto start = transcript.find('\n') + 1;
  return parse_event(transcript.substr(start, transcript.find('\n', start) - start));
}

struct Daemon {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path journal_path = state_dir / "journal.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path run_dir = root.path() / "run";
  fs::path socket_path = run_dir / "control.sock";
  fs::path ca_path = root.path() / "ca.pem";

  explicit Daemon(std::string_view expires_at = "2099-01-01T00:00:00Z",
                  std::string_view node_id = kRunNodeId) {
    fs::create_directory(state_dir);
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(ca_path) << hub.ca_pem();
    kelvo_agent::linux_state::CustodyContext context;
    context.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
      return std::nullopt;
    };
    context.now = [] { return kelvo_support::Timestamp::now(); };
    if (!kelvo_agent::linux_state::store(state_path, identity_record(expires_at, node_id),
                                         context)) {
      throw std::runtime_error("cannot store the identity");
    }
  }

  std::map<std::string, std::string> env(bool with_socket = true) const {
    std::map<std::string, std::string> values{
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
        {"KELVO_AGENT_STATE_PATH", state_path.string()},
        {"KELVO_AGENT_JOURNAL_PATH", journal_path.string()},
        {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
        {"KELVO_TLS_CA_PATH", ca_path.string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_RUN_CYCLE_SECONDS", "15"},
        // The machine the beats describe, declared rather than sensed.
        {"KELVO_OS_VERSION", "Debian 12"},
        {"KELVO_MEMORY_BYTES", "17179869184"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    if (with_socket) values["KELVO_AGENT_CONTROL_SOCKET_PATH"] = socket_path.string();
    return values;
  }

  void ready_journal() const {
    fs::copy_file(kelvo_test::fixture_path("journal/ready_to_submit.json"), journal_path);
    fs::permissions(journal_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  std::unique_ptr<RunningProcess> start(bool with_socket = true,
                                        std::map<std::string, std::string> extra = {},
                                        const std::string& input = {}) const {
    auto values = env(with_socket);
    for (auto& [name, value] : extra) values[name] = value;
    return std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"}, values,
                                            input);
  }
};

// Reads events until `name`; every line on the way must be an event record.
std::optional<json::object> until_event(RunningProcess& agent, std::string_view name,
                                        std::chrono::milliseconds limit,
                                        std::vector<std::string>* seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = agent.next_line(left);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    if (!value.is_object() || !value.as_object().contains("event")) continue;  // outcome records
    auto event = parse_event(*line);
    const std::string event_name(event["event"].as_string());
    if (seen != nullptr) seen->push_back(event_name);
    if (event_name == name) return event;
  }
}

// Whether something accepts a TCP connection on 127.0.0.1:`port`.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

void write_policy(const fs::path& path, std::string_view members) {
  std::ofstream(path) << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
                      << R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,)" << members
                      << "}";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

using kelvo_test::control_status;

bool hub_saw(const kelvo_test::FakeHub& hub, std::string_view path) {
  for (const auto& request : hub.requests()) {
    if (request.path == path) return true;
  }
  return false;
}

TEST(DaemonRun, StartsInOrderAndDrainsOnSigtermInAWait) {
  Daemon daemon;
  auto agent = daemon.start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, &seen)) << agent->transcript();
  // The launch gate speaks first; the self-update has no lane in this install.
  const std::vector<std::string> opening{"launch", "control-socket-bound", "update-unconfigured",
                                         "attestation-code-identity", "started"};
  EXPECT_EQ(seen, opening);
  EXPECT_TRUE(fs::exists(daemon.socket_path));

  // The first cycle runs right after "started" and reads the halt from a lane this install has
  // none of; the signal then lands in the wait.
  auto unread = until_event(*agent, "halt-unread", 5s, &seen);
  ASSERT_TRUE(unread) << agent->transcript();
  EXPECT_EQ((*unread)["status"], "unconfigured");
  // This hub has no session to give; once the cycle has heard so it waits.
  ASSERT_TRUE(until_event(*agent, "session-unavailable", 10s, &seen)) << agent->transcript();
  std::this_thread::sleep_for(1s);
  seen.clear();
  const auto signalled = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  auto draining = until_event(*agent, "draining", 2s, &seen);
  ASSERT_TRUE(draining) << agent->transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_EQ((*draining)["cause"], "stopping");
  EXPECT_EQ((*draining)["budgetSeconds"], 10);
  auto complete = until_event(*agent, "drain-complete", 12s, &seen);
  ASSERT_TRUE(complete) << agent->transcript();
  EXPECT_EQ((*complete)["stepsTimedOut"], json::array());
  auto shutdown = until_event(*agent, "shutdown", 5s, &seen);
  ASSERT_TRUE(shutdown) << agent->transcript();
  EXPECT_EQ((*shutdown)["nodeId"].as_string(), kRunNodeId);
  const auto shut = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->wait(10s), 0);
  // Nothing is left running that would hold the exit back.
  EXPECT_LT(std::chrono::steady_clock::now() - shut, 1500ms);
  // The hub gives no session here, so there is nobody to say farewell to.
  const std::vector<std::string> closing{"draining", "farewell-skipped", "control-socket-unbound",
                                         "drain-complete", "shutdown"};
  EXPECT_EQ(seen, closing);
  EXPECT_FALSE(fs::exists(daemon.socket_path));
}

// The drain's last beat: sent within the budget, or cut at the deadline when the hub stalls.
TEST(DaemonRun, FarewellWithinTheDrainAndAStalledBeatCutAtItsDeadline) {
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "stalled farewell" : "answered farewell");
    Daemon daemon;
    write_policy(daemon.policy_path, "");
    kelvo_test::HubAnswer session;
    session.method = "POST";
    session.path = "/v1/agent/sessions";
    session.status = 201;
    session.body = R"({"schemaVersion":"kelvo.contracts/1",)"
                   R"("sessionId":"77777777-7777-4777-8777-777777777777",)"
                   R"("expiresAt":"2099-01-01T00:00:00Z"})";
    daemon.hub.script(session);
    kelvo_test::HubAnswer beat;
    beat.method = "POST";
    beat.path = "/v1/agent/heartbeat";
    beat.status = 202;
    beat.body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                R"("receivedAt":"2026-12-14T10:00:00Z","availableUntil":"2026-12-14T10:05:00Z"})";
    daemon.hub.script(beat);
    auto agent = daemon.start();
    ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
    for (int i = 0; i < 400 && !hub_saw(daemon.hub, "/v1/agent/heartbeat"); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(hub_saw(daemon.hub, "/v1/agent/heartbeat")) << agent->transcript();
    if (stalls) {
      beat.stall = "headers";
      daemon.hub.script(beat);
    }
    const auto signalled = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    std::vector<std::string> seen;
    auto complete = until_event(*agent, "drain-complete", 15s, &seen);
    ASSERT_TRUE(complete) << agent->transcript();
    const auto after = std::chrono::steady_clock::now() - signalled;
    // The drain's deadline is 10 s; the rest is room for a loaded machine. A drain that waited
    // for the stalled hub would never complete: the stall outlasts the wait above.
    EXPECT_LT(after, 14s);
    if (stalls) {
      EXPECT_GT(after, 9s);
      EXPECT_EQ((*complete)["stepsTimedOut"], json::array({"farewell"}));
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "shutdown-deadline-exceeded"), 1);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "farewell-sent"), 0);
    } else {
      EXPECT_EQ((*complete)["stepsTimedOut"], json::array());
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "farewell-sent"), 1) << agent->transcript();
    }
    EXPECT_TRUE(until_event(*agent, "shutdown", 5s));
    EXPECT_EQ(agent->wait(10s), 0);
  }
}

// A hub that stops answering holds neither the cycle nor the drain past their bounds.
TEST(DaemonRun, StalledSubmissionIsAbandonedAtTheDrainDeadline) {
  struct Case {
    const char* name;
    bool refused_first;  // the cycle's attempt is answered 503 and the stop lands in the wait
  };
  for (const Case& c : {Case{"stop in a stalled cycle call", false},
                        Case{"stop in the wait after a refusal", true}}) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    daemon.ready_journal();
    const std::string journal_before = kelvo_test::read_file(daemon.journal_path);
    kelvo_test::HubAnswer stalled;
    stalled.method = "POST";
    stalled.path = "/v1/agent/results";
    stalled.stall = "headers";
    daemon.hub.script(stalled);
    if (c.refused_first) {
      kelvo_test::HubAnswer refused;
      refused.method = "POST";
      refused.path = "/v1/agent/results";
      refused.status = 503;
      refused.body = R"({"code":"unavailable"})";
      refused.once = true;
      daemon.hub.script(refused);
    }
    auto agent = daemon.start();
    ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
    if (c.refused_first) {
      auto unavailable = until_event(*agent, "submission-unavailable", 10s);
      ASSERT_TRUE(unavailable) << agent->transcript();
      EXPECT_EQ((*unavailable)["assignmentId"], "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
    } else {
      for (int i = 0; i < 200 && !hub_saw(daemon.hub, "/v1/agent/results"); ++i) {
        std::this_thread::sleep_for(25ms);
      }
      ASSERT_TRUE(hub_saw(daemon.hub, "/v1/agent/results"));
    }
    const auto signalled = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    // The stop is announced while the stalled call still runs, long before its deadline; a
    // loaded machine may take a moment to deliver the signal.
    ASSERT_TRUE(until_event(*agent, "draining", 8s)) << agent->transcript();
    auto exceeded = until_event(*agent, "shutdown-deadline-exceeded", 15s);
    ASSERT_TRUE(exceeded) << agent->transcript();
    const auto after = std::chrono::steady_clock::now() - signalled;
    EXPECT_GT(after, 9s);
    EXPECT_LT(after, 12s);
    EXPECT_EQ((*exceeded)["step"], "submit-ready-journal");
    EXPECT_EQ((*exceeded)["cause"], "stopping");
    EXPECT_EQ((*exceeded)["deadlineSeconds"], 10);
    auto complete = until_event(*agent, "drain-complete", 5s);
    ASSERT_TRUE(complete) << agent->transcript();
    EXPECT_EQ((*complete)["stepsTimedOut"], json::array({"submit-ready-journal"}));
    EXPECT_TRUE(until_event(*agent, "shutdown", 5s));
    EXPECT_EQ(agent->wait(10s), 0);
    EXPECT_EQ(kelvo_test::read_file(daemon.journal_path), journal_before);
  }
}

TEST(DaemonRun, HandOffOnStandardInputIsTakenOnlyWhenItMatchesCustody) {
  const auto bytes_of = [](const fs::path& state_path,
                           const kelvo_agent::identity::IdentityRecord& record) {
    auto bytes = kelvo_agent::identity::identity_handoff_bytes(state_path.string(), record);
    const auto span = bytes->span();
    return std::string(span.begin(), span.end());
  };
  struct Case {
    const char* name;
    bool matching;
    const char* event;
    const char* error;
  };
  for (const Case& c : {Case{"matching", true, "identity-inherited", nullptr},
                        Case{"pending in the hand-off only", false, "identity-handoff-unreadable",
                             "Linux inherited identity differs from current custody"}}) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    auto record = identity_record();
    if (!c.matching) {
      record.previous_credential = record.credential;
      record.previous_credential_expires_at = record.credential_expires_at;
      record.credential_state = kelvo_agent::identity::CredentialState::PendingActivation;
    }
    auto agent = daemon.start(true, {{"KELVO_AGENT_IDENTITY_HANDOFF", "stdin"}},
                              bytes_of(daemon.state_path, record));
    std::vector<std::string> seen;
    ASSERT_TRUE(until_event(*agent, "started", 20s, &seen)) << agent->transcript();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "launch");
    EXPECT_EQ(seen[1], c.event);
    const auto first = second_event(agent->transcript());
    if (c.error != nullptr) {
      EXPECT_EQ(first.at("error"), c.error);
      EXPECT_EQ(first.at("fallback"), "custody");
    } else {
      EXPECT_EQ(first.at("basis"), "exec-stdin");
    }
    agent->signal(SIGTERM);
    EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
    EXPECT_EQ(agent->wait(10s), 0);
  }
}

// An expired credential is reported and the daemon runs on; the hub decides what it means.
TEST(DaemonRun, ExpiredCredentialIsReportedBeforeTheStart) {
  Daemon daemon("2001-01-01T00:00:00Z");
  auto agent = daemon.start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "started", 20s, &seen)) << agent->transcript();
  const std::vector<std::string> opening{"launch",
                                         "credential-expired",
                                         "control-socket-bound",
                                         "update-unconfigured",
                                         "attestation-code-identity",
                                         "started"};
  EXPECT_EQ(seen, opening);
  const auto first = second_event(agent->transcript());
  EXPECT_EQ(first.at("expiresAt"), "2001-01-01T00:00:00Z");
  EXPECT_EQ(first.at("remedy"),
            "decommission this device's local state, then join with a fresh join code; the hub "
            "answers an expired credential exactly as a revoked one");
  agent->signal(SIGINT);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

TEST(DaemonRun, ShutdownRequestOnTheControlSocketStopsLikeASignal) {
  Daemon daemon;
  auto agent = daemon.start();
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  // The first cycle's halt read: this install has no lane.
  ASSERT_TRUE(until_event(*agent, "halt-unread", 15s)) << agent->transcript();
  // This hub has no session to give.
  ASSERT_TRUE(until_event(*agent, "session-unavailable", 10s)) << agent->transcript();
  auto status = kelvo_agent::control_client::request(
      daemon.socket_path,
      json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s, 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The status answer serves the events the daemon has emitted so far.
  std::vector<std::string> kept;
  for (const auto& receipt : status->as_object().at("receipts").as_array()) {
    kept.emplace_back(receipt.as_object().at("event").as_string());
  }
  ASSERT_GE(kept.size(), 3U);
  EXPECT_EQ(kept.front(), "control-socket-bound");
  // The package update service has published its own view since the start.
  const auto& packages = status->as_object().at("packageUpdate").as_object();
  EXPECT_TRUE(packages.contains("supported")) << json::serialize(packages);
  EXPECT_NE(packages.at("state"), "starting") << json::serialize(packages);
  // The hub view: the refused opening, and the address as configured, which the client asks as is.
  const auto& hub_view = status->as_object().at("hub").as_object();
  EXPECT_EQ(hub_view.at("url"), daemon.hub.base_url().c_str()) << json::serialize(hub_view);
  EXPECT_FALSE(hub_view.contains("askedUrl"));
  EXPECT_EQ(hub_view.at("state"), "refused");
  EXPECT_EQ(hub_view.at("lastFailure").at("status"), 404);
  EXPECT_TRUE(hub_view.at("nextAttemptAt").is_string());

  auto stopped = kelvo_agent::control_client::request(
      daemon.socket_path,
      json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "shutdown"}}, 5s, 1 << 20);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "shutdown", 15s, &seen)) << agent->transcript();
  // The hub gives no session here, so there is nobody to say farewell to.
  const std::vector<std::string> closing{"draining", "farewell-skipped", "control-socket-unbound",
                                         "drain-complete", "shutdown"};
  EXPECT_EQ(seen, closing);
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_FALSE(fs::exists(daemon.socket_path));
}

// Given no socket path, the daemon serves where the commands look without one: `readiness` and
// `update status` reach it with no configuration, and the stop takes the socket away. The test's
// own /tmp keeps the owner's daemon out of sight; the directory starts out absent.
TEST(DaemonRun, WithoutASocketPathTheDaemonServesWhereTheCommandsLook) {
  KELVO_NEED_PRIVATE_HOST();
  Daemon daemon;
  const fs::path socket = fs::path("/tmp/lumaveste-" + std::to_string(::getuid())) / "control.sock";
  ASSERT_FALSE(fs::exists(socket.parent_path()));
  auto agent = daemon.start(false);
  auto bound = until_event(*agent, "control-socket-bound", 20s);
  ASSERT_TRUE(bound) << agent->transcript();
  EXPECT_EQ((*bound)["path"], socket.c_str());
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  struct stat directory {};
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  EXPECT_EQ(directory.st_mode & 07777, 0700u);

  const auto commands_env = daemon.env(false);
  ASSERT_FALSE(commands_env.contains("HOME"));
  const auto readiness =
      kelvo_test::run_process(kAgent, std::vector<std::string>{kAgent, "readiness"}, commands_env);
  const auto record = json::parse(readiness.out).as_object();
  EXPECT_EQ(record.at("schemaVersion"), "kelvo.readiness/1");
  // The unreachable fallback carries no device; the daemon's own record does.
  EXPECT_TRUE(record.at("device").is_object()) << readiness.out;
  const auto update = kelvo_test::run_process(
      kAgent, std::vector<std::string>{kAgent, "update", "status"}, commands_env);
  ASSERT_EQ(update.status, 0) << update.err;
  const auto updates = json::parse(update.out).as_object();
  EXPECT_EQ(updates.at("schemaVersion"), "kelvo.agent-update-cli/1");
  EXPECT_TRUE(updates.at("software").is_object()) << update.out;

  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_FALSE(fs::exists(socket));
}

// As root the tests drop to nobody; anyone else is a user other than root already.
uid_t other_than_root() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

// The words that run a command as that user, and the daemon's files given to them; none for a
// user other than root.
std::vector<std::string> as_other_than_root(const Daemon& daemon) {
  if (::geteuid() != 0) return {};
  const uid_t user = other_than_root();
  for (const auto& entry : fs::recursive_directory_iterator(daemon.root.path())) {
    if (::lchown(entry.path().c_str(), user, user) != 0) throw std::runtime_error("lchown");
  }
  if (::chown(daemon.root.path().c_str(), user, user) != 0) throw std::runtime_error("chown");
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// A user other than root who starts the daemon in a user namespace of their own (`unshare -rm`),
// where its uid reads 0, without a socket path: the daemon serves where that user's commands look
// from outside the namespace, in a directory of that user's, and makes none for root.
TEST(DaemonRun, InAUserNamespaceOfItsOwnTheDaemonServesWhereItsUsersCommandsLook) {
  KELVO_NEED_PRIVATE_HOST();
  kelvo_test::need_user_namespace();
  Daemon daemon;
  const uid_t user = other_than_root();
  const auto as_user = as_other_than_root(daemon);
  const fs::path socket = fs::path("/tmp/lumaveste-" + std::to_string(user)) / "control.sock";
  ASSERT_FALSE(fs::exists(socket.parent_path()));
  const auto words_of = [&](std::vector<std::string> command) {
    auto words = as_user;
    words.insert(words.end(), command.begin(), command.end());
    return words;
  };
  const auto words = words_of({"/usr/bin/unshare", "-rm", kAgent, "run"});
  RunningProcess agent(words.front(), words, daemon.env(false));
  auto bound = until_event(agent, "control-socket-bound", 20s);
  ASSERT_TRUE(bound) << agent.transcript();
  EXPECT_EQ((*bound)["path"], socket.c_str());
  ASSERT_TRUE(until_event(agent, "started", 20s)) << agent.transcript();

  const auto status_words = words_of({kAgent, "diagnostics", "status"});
  const auto status =
      kelvo_test::run_process(status_words.front(), status_words, daemon.env(false));
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  // The daemon's own view, which only an answer of the daemon carries.
  const auto record = json::parse(status.out).as_object();
  EXPECT_EQ(record.at("schemaVersion"), "kelvo.agent-diagnostics-cli/1") << status.out;
  EXPECT_TRUE(record.at("diagnosticsReporting").is_object()) << status.out;
  struct stat directory {};
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_uid, user);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists("/tmp/lumaveste-0/control.sock"));

  agent.signal(SIGTERM);
  EXPECT_TRUE(until_event(agent, "shutdown", 15s)) << agent.transcript();
  EXPECT_EQ(agent.wait(10s), 0);
  EXPECT_FALSE(fs::exists(socket));
}

// The exit status of a start that is to be refused, its output read; a daemon that serves
// instead is stopped once it has bound its socket, or at 20 s, and ends by SIGKILL.
int refused_start(RunningProcess& started) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto line = started.next_line(1s);
    if (line && line->find("control-socket-bound") != std::string::npos) break;
    if (!line && started.wait(1s) >= 0) break;
  }
  if (started.wait(0ms) < 0) started.signal(SIGKILL);
  return started.wait(10s);
}

// A user other than root who starts the daemon in a rootless container's namespace, whose map
// gives root inside that user's uid and the other ids a range of their own: the daemon serves in
// that user's directory, where their commands look from outside and root's from inside.
TEST(DaemonRun, InARootlessContainerTheDaemonServesWhereItsUsersCommandsLook) {
  KELVO_NEED_PRIVATE_HOST();
  kelvo_test::need_user_namespace();
  KELVO_NEED(::geteuid() == 0, "writing a uid map of two ranges takes root outside the namespace");
  Daemon daemon;
  const uid_t user = other_than_root();
  const auto as_user = as_other_than_root(daemon);
  auto words = as_user;
  words.insert(words.end(), {"/usr/bin/unshare", "--user", "/bin/sh", "-c",
                             "read go && exec \"$0\" run 2>&1", kAgent});
  RunningProcess agent(words.front(), words, daemon.env(false), {}, true);
  const auto own = fs::read_symlink("/proc/self/ns/user");
  const fs::path theirs = "/proc/" + std::to_string(agent.pid()) + "/ns/user";
  std::error_code unread;
  while (fs::read_symlink(theirs, unread) == own || unread) {
    ASSERT_LT(agent.wait(0ms), 0) << "unshare ended before its namespace was made";
    std::this_thread::sleep_for(5ms);
  }
  const std::string map = "0 65534 1\n1 100000 65536\n";
  std::ofstream("/proc/" + std::to_string(agent.pid()) + "/uid_map") << map;
  std::ofstream("/proc/" + std::to_string(agent.pid()) + "/gid_map") << map;
  ASSERT_TRUE(agent.send("go\n"));
  const fs::path socket = "/tmp/lumaveste-65534/control.sock";
  auto bound = until_event(agent, "control-socket-bound", 20s);
  ASSERT_TRUE(bound) << agent.transcript();
  EXPECT_EQ((*bound)["path"], socket.c_str());
  ASSERT_TRUE(until_event(agent, "started", 20s)) << agent.transcript();
  struct stat directory {};
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_uid, user);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists("/tmp/lumaveste-0"));

  auto outside = as_user;
  outside.insert(outside.end(), {kAgent, "diagnostics", "status"});
  const auto inside = std::vector<std::string>{
      "/usr/bin/nsenter", "--user", "--target", std::to_string(agent.pid()), "--", kAgent,
      "diagnostics",      "status"};
  for (const auto& command : {outside, inside}) {
    SCOPED_TRACE(command.front());
    const auto status = kelvo_test::run_process(command.front(), command, daemon.env(false));
    ASSERT_EQ(status.status, 0) << status.out << status.err;
    // The daemon's own view, which only an answer of the daemon carries.
    const auto record = json::parse(status.out).as_object();
    EXPECT_TRUE(record.at("diagnosticsReporting").is_object()) << status.out;
  }

  agent.signal(SIGTERM);
  EXPECT_TRUE(until_event(agent, "shutdown", 15s)) << agent.transcript();
  EXPECT_EQ(agent.wait(10s), 0);
  EXPECT_FALSE(fs::exists(socket));
}

// In a user namespace inside another (`unshare -r unshare -rm`), the uid map reads "0 0 1", the
// ids of the namespace around it rather than the host's: the daemon given no socket path refuses
// to start, naming the variable that gives it one, and makes nothing in root's directory; the
// user's commands there are told the same.
TEST(DaemonRun, InANestedUserNamespaceTheStartAsksForTheSocketPath) {
  KELVO_NEED_PRIVATE_HOST();
  kelvo_test::need_user_namespace();
  Daemon daemon;
  const uid_t user = other_than_root();
  auto words = as_other_than_root(daemon);
  words.insert(words.end(), {"/usr/bin/unshare", "-r", "/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                             "cat /proc/self/uid_map; exec \"$0\" \"$@\" 2>&1", kAgent});
  const std::string refusal =
      "the control socket of this user cannot be told: this user namespace lies inside another "
      "one, whose ids /proc/self/uid_map does not tell; set KELVO_AGENT_CONTROL_SOCKET_PATH to "
      "the socket's path";
  for (const char* verb : {"run", "readiness"}) {
    SCOPED_TRACE(verb);
    auto command = words;
    command.emplace_back(verb);
    RunningProcess ended(command.front(), command, daemon.env(false));
    EXPECT_EQ(refused_start(ended), 1) << ended.transcript();
    EXPECT_TRUE(ended.transcript().starts_with("         0          0          1\n"))
        << ended.transcript();
    EXPECT_NE(ended.transcript().find(refusal), std::string::npos) << ended.transcript();
  }
  EXPECT_FALSE(fs::exists("/tmp/lumaveste-0"));
  EXPECT_FALSE(fs::exists("/tmp/lumaveste-" + std::to_string(user)));
}

// A socket path naming a file the node keeps, a FIFO or a link ends the start with words that
// name the path, and the file is left byte for byte; the node then starts as it did.
TEST(DaemonRun, ASocketPathOnSomethingElseIsRefusedAndLeftAsItIs) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  const fs::path fifo = daemon.run_dir / "control.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = daemon.run_dir / "control.link";
  fs::create_symlink(daemon.state_path, link);
  const auto bytes_of_file = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& path : {daemon.state_path, daemon.policy_path, fifo, link}) {
    SCOPED_TRACE(path.string());
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const auto identity_before = bytes_of_file(daemon.state_path);
    const auto policy_before = bytes_of_file(daemon.policy_path);
    auto values = daemon.env();
    values["KELVO_AGENT_CONTROL_SOCKET_PATH"] = path.string();
    RunningProcess started(
        "/bin/sh", std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" run 2>&1", kAgent},
        values);
    EXPECT_EQ(refused_start(started), 1) << started.transcript();
    EXPECT_NE(started.transcript().find(path.string() +
                                        ": something other than a socket is at the control "
                                        "socket's path, and is left there"),
              std::string::npos)
        << started.transcript();
    EXPECT_EQ(started.transcript().find("control-socket-bound"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(bytes_of_file(daemon.state_path), identity_before);
    EXPECT_EQ(bytes_of_file(daemon.policy_path), policy_before);
    EXPECT_EQ(fs::read_symlink(link), daemon.state_path);
    EXPECT_FALSE(fs::exists(path.string() + ".lock"));
  }
  auto agent = daemon.start();
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  agent->signal(SIGTERM);
  EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
}

// A socket path of 100 or 107 bytes, too long for "<path>.binding-<pid>" in a socket address:
// its name appears only by the move of a socket that listens already with its private mode, and
// the commands reach the daemon there.
TEST(DaemonRun, ALongSocketPathAppearsOnlyListeningAndPrivate) {
  for (const std::size_t length : {100U, 107U}) {
    SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
    Daemon daemon;
    const std::string name = "control.sock";
    const auto padding = length - daemon.root.path().string().size() - 2 - name.size();
    const fs::path parent = daemon.root.path() / std::string(padding, 'r');
    fs::create_directory(parent);
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socket = parent / name;
    ASSERT_EQ(socket.string().size(), length);
    const kelvo_support::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), parent.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // What a client sees the moment the name appears.
    struct Seen {
      bool created = false;
      bool moved = false;
      mode_t mode = 0;
      bool connected = false;
    };
    std::promise<Seen> sighting;
    auto seen = sighting.get_future();
    std::thread watcher([&] {
      Seen first;
      alignas(inotify_event) char buffer[8192];
      pollfd waiting{.fd = watch.get(), .events = POLLIN, .revents = 0};
      while (!first.created && !first.moved && ::poll(&waiting, 1, 30'000) > 0) {
        const auto got = ::read(watch.get(), buffer, sizeof buffer);
        for (auto at = buffer; got > 0 && at < buffer + got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          at += sizeof(inotify_event) + event->len;
          if (event->len == 0 || std::string_view(event->name) != name) continue;
          first.created = (event->mask & IN_CREATE) != 0;
          first.moved = (event->mask & IN_MOVED_TO) != 0;
          struct stat info {};
          if (::lstat(socket.c_str(), &info) == 0) first.mode = info.st_mode & 07777;
          first.connected = kelvo_agent::control::control_socket_answering(socket);
          break;
        }
      }
      sighting.set_value(first);
    });
    auto values = daemon.env();
    values["KELVO_AGENT_CONTROL_SOCKET_PATH"] = socket.string();
    RunningProcess agent(kAgent, {kAgent, "run"}, values);
    auto bound = until_event(agent, "control-socket-bound", 20s);
    watcher.join();
    ASSERT_TRUE(bound) << agent.transcript();
    EXPECT_EQ((*bound)["path"], socket.c_str());
    const auto first = seen.get();
    EXPECT_FALSE(first.created);
    EXPECT_TRUE(first.moved);
    EXPECT_EQ(first.mode, 0600u);
    EXPECT_TRUE(first.connected);
    ASSERT_TRUE(until_event(agent, "started", 20s)) << agent.transcript();
    auto status = kelvo_agent::control_client::request(
        socket, json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s,
        1 << 20);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->as_object().at("status"), "ok");
    agent.signal(SIGTERM);
    EXPECT_TRUE(until_event(agent, "shutdown", 15s)) << agent.transcript();
    EXPECT_EQ(agent.wait(10s), 0);
    EXPECT_FALSE(fs::exists(socket));
  }
}

// What stands at the socket's names, or holds its lock, ends the start with words that name the
// path, and is left as it was.
TEST(DaemonRun, ABindingRefusedAtStartNamesItsPath) {
  Daemon daemon;
  const fs::path socket = daemon.socket_path;
  const fs::path lock = socket.string() + ".lock";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string refusal;
  };
  std::unique_ptr<kelvo_test::SilentSocket> planted;
  kelvo_support::UniqueFd holder;
  const std::vector<Case> cases = {
      {"a directory at the path", [&] { fs::create_directory(socket); },
       socket.string() + ": Is a directory"},
      {"no run directory", [&] { fs::remove_all(daemon.run_dir); },
       daemon.run_dir.string() + ": No such file or directory"},
      {"a listener at the lock's name",
       [&] { planted = std::make_unique<kelvo_test::SilentSocket>(lock); },
       lock.string() +
           ": the control socket's lock must be a private regular file of this user, with one "
           "name"},
      {"the lock held by another process",
       [&] {
         holder = kelvo_support::UniqueFd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
       },
       "another daemon holds the control socket " + socket.string() +
           ": stop it, or set KELVO_AGENT_CONTROL_SOCKET_PATH to give this one its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(daemon.run_dir);
    fs::create_directory(daemon.run_dir);
    fs::permissions(daemon.run_dir, fs::perms::owner_all, fs::perm_options::replace);
    planted.reset();
    holder.reset();
    c.prepare();
    const auto started =
        kelvo_test::run_process(kAgent, std::vector<std::string>{kAgent, "run"}, daemon.env());
    EXPECT_EQ(started.status, 1) << started.err;
    EXPECT_NE(started.err.find(c.refusal), std::string::npos) << started.err;
    if (planted) {
      EXPECT_TRUE(kelvo_agent::control::control_socket_answering(lock));
    }
    if (std::string_view(c.what) == "a directory at the path") {
      EXPECT_TRUE(fs::is_directory(socket));
    }
  }
}

// Two daemons of two nodes' states started at once on one socket path, 0 to 6 ms apart, a hundred
// times, the one that serves stopped by turns with a drain and a kill -9: each time exactly one
// answers and the other refuses, naming the path; a listener another program keeps at the binding
// name of earlier versions stays.
TEST(DaemonRun, TwoDaemonsStartedAtOnceOnOneSocketLeaveExactlyOneAnswering) {
  Daemon first;
  Daemon second("2099-01-01T00:00:00Z", "33333333-2222-4333-8444-555555555555");
  const fs::path socket = first.socket_path;
  auto second_env = second.env();
  second_env["KELVO_AGENT_CONTROL_SOCKET_PATH"] = socket.string();
  const fs::path binding = socket.string() + ".binding";
  kelvo_test::SilentSocket planted(binding);
  struct stat planted_at {};
  ASSERT_EQ(::lstat(binding.c_str(), &planted_at), 0);
  // Its refusal on the same stream as its events.
  const auto launch = [](const std::map<std::string, std::string>& values) {
    return std::make_unique<RunningProcess>(
        "/bin/sh", std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" run 2>&1", kAgent},
        values);
  };
  const std::string held = "another daemon holds the control socket " + socket.string();
  const std::string answers =
      "another daemon already answers on the control socket " + socket.string();
  constexpr int kRounds = 100;
  int one_answering = 0;
  int held_refusals = 0;
  int answering_refusals = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto a = launch(first.env());
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    auto b = launch(second_env);
    RunningProcess* refused = nullptr;
    RunningProcess* serving = nullptr;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (refused == nullptr && std::chrono::steady_clock::now() < give_up) {
      if (a->wait(0ms) >= 0) {
        refused = a.get();
        serving = b.get();
      } else if (b->wait(0ms) >= 0) {
        refused = b.get();
        serving = a.get();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    ASSERT_NE(refused, nullptr) << "neither daemon ended";
    while (refused->next_line(5s)) {
    }
    EXPECT_EQ(refused->wait(0ms), 1) << refused->transcript();
    const std::string& told = refused->transcript();
    const bool told_held = told.find(held) != std::string::npos;
    const bool told_answering = told.find(answers) != std::string::npos;
    EXPECT_TRUE(told_held || told_answering) << told;
    held_refusals += told_held ? 1 : 0;
    answering_refusals += told_answering ? 1 : 0;
    std::optional<json::object> answer;
    while (!answer && serving->wait(0ms) < 0 && std::chrono::steady_clock::now() < give_up) {
      auto asked = kelvo_agent::control_client::request(
          socket, json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s,
          1 << 20);
      if (asked && asked->is_object()) {
        answer = asked->as_object();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(answer) << "nobody answers; the other daemon ended " << serving->wait(0ms) << ": "
                        << serving->transcript();
    EXPECT_EQ(answer->at("status"), "ok");
    if (answer->at("status") == "ok" && serving->wait(0ms) < 0) ++one_answering;
    if (round % 2 == 0) {
      serving->signal(SIGTERM);
      EXPECT_EQ(serving->wait(15s), 0) << serving->transcript();
    } else {
      serving->signal(SIGKILL);
      EXPECT_EQ(serving->wait(15s), 128 + SIGKILL);
    }
    struct stat still {};
    ASSERT_EQ(::lstat(binding.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, planted_at.st_ino);
  }
  std::cout << one_answering << " of " << kRounds << " rounds left exactly one daemon answering; "
            << held_refusals << " refusals found the lock held, " << answering_refusals
            << " found the socket answering\n";
  EXPECT_EQ(one_answering, kRounds);
  EXPECT_TRUE(kelvo_agent::control::control_socket_answering(binding));
}

// An apply or a rollback that the daemon turns down at its next tick ends the command with the
// daemon's reason instead of a minute's wait and a success; the figure is measured, not bounded.
TEST(DaemonRun, RefusedUpdateVerbsEndWithTheDaemonsReason) {
  Daemon daemon;
  auto agent = daemon.start();
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  struct Case {
    const char* word;
    const char* code;
  };
  // Nothing was staged, and nothing was ever applied to roll back from.
  const Case cases[] = {{"apply", "update_nothing_staged"},
                        {"rollback", "update_rollback_unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const auto asked = std::chrono::steady_clock::now();
    const auto done = kelvo_test::run_process(
        kAgent, std::vector<std::string>{kAgent, "update", c.word}, daemon.env());
    const auto took = std::chrono::steady_clock::now() - asked;
    std::cout << "update " << c.word << " refused after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(done.status, 1) << done.out << done.err;
    // Well inside the minute that a restart is watched for.
    EXPECT_LT(took, 30s);
    ASSERT_FALSE(done.out.empty()) << done.err;
    const auto record = json::parse(done.out).as_object();
    EXPECT_EQ(record.at("outcome"), "refused") << done.out;
    EXPECT_EQ(record.at("refusal").at("code"), c.code) << done.out;
    EXPECT_TRUE(record.at("restartedInto").is_null());
    EXPECT_TRUE(done.err.starts_with("Error: \"the daemon refused update-" + std::string(c.word) +
                                     ": " + c.code))
        << done.err;
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0);
}

// The `package-update` forms that ask the daemon: the status form under both spellings, the two
// verbs queued, a refusal printed as it came and then failed on its code, words outside the
// grammar refused before anything is sent, and no daemon at all.
TEST(DaemonRun, PackageUpdateFormsAskTheDaemon) {
  const auto package_update = [](const Daemon& daemon, std::vector<std::string> words) {
    words.insert(words.begin(), {kAgent, "package-update"});
    return kelvo_test::run_process(kAgent, words, daemon.env());
  };
  {
    Daemon daemon;
    auto agent = daemon.start();
    ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
    const auto bare = package_update(daemon, {});
    const auto status = package_update(daemon, {"status"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    ASSERT_EQ(status.status, 0) << status.err;
    const auto record = json::parse(status.out).as_object();
    EXPECT_EQ(record.size(), 2u) << status.out;
    EXPECT_EQ(record.at("schemaVersion"), "kelvo.package-update-cli/1");
    EXPECT_TRUE(record.at("packageUpdate").as_object().contains("supported")) << status.out;
    EXPECT_EQ(json::parse(bare.out).at("schemaVersion"), "kelvo.package-update-cli/1");
    for (const std::string word : {"check", "stage"}) {
      SCOPED_TRACE(word);
      const auto asked = package_update(daemon, {word});
      ASSERT_EQ(asked.status, 0) << asked.err;
      const auto answer = json::parse(asked.out).as_object();
      EXPECT_EQ(answer.at("status"), "ok") << asked.out;
      EXPECT_EQ(answer.at("verb"), ("package-update-" + word).c_str());
      EXPECT_EQ(answer.at("queued"), true);
      EXPECT_TRUE(answer.at("alreadyPending").is_bool());
      EXPECT_TRUE(answer.at("packageUpdate").is_object());
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"check", "now"}, {"lane-check", "--stage", "x"}, {"Check"}}) {
      const auto refused = package_update(daemon, words);
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err,
                "Error: \"usage: lumaveste-agent package-update [status|check|stage] | "
                "package-update lane-check [--stage]\"\n");
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(15s), 0);
    const auto gone = package_update(daemon, {"check"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_TRUE(gone.err.starts_with("Error: \"the daemon control socket is unreachable: "))
        << gone.err;
    EXPECT_NE(gone.err.find(daemon.socket_path.string()), std::string::npos) << gone.err;
  }
  // A ring the lane does not have leaves this daemon without a package to update.
  Daemon daemon;
  auto agent = daemon.start(true, {{"KELVO_UPDATE_RING", "Stable"}});
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  auto values = daemon.env();
  const auto refused = kelvo_test::run_process(
      kAgent, std::vector<std::string>{kAgent, "package-update", "stage"}, values);
  EXPECT_EQ(refused.status, 1);
  const auto answer = json::parse(refused.out).as_object();
  EXPECT_EQ(answer.at("status"), "refused") << refused.out;
  EXPECT_EQ(answer.at("code"), "package_update_unsupported");
  EXPECT_EQ(answer.at("cause"), "the update ring is not one the lane has");
  EXPECT_EQ(refused.err, "Error: \"package_update_unsupported\"\n");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0);
}

// Every variable that names a path is refused by name when its value is relative or not
// canonical, before anything is read or written: nothing appears where the value points, in the
// state directory, beside it or at the hub. The daemon reads them all.
TEST(DaemonRun, EveryPathFromTheEnvironmentIsRefusedByNameBeforeAnythingIsWritten) {
  Daemon daemon;
  const kelvo_test::TempDir cwd;
  struct Row {
    const char* variable;
    const char* relative_refusal;  // the sentence its reader always gave, else the common one
  };
  const Row rows[] = {
      {"KELVO_AGENT_STATE_PATH", nullptr},
      {"KELVO_AGENT_JOURNAL_PATH", nullptr},
      {"KELVO_CONTRIBUTION_POLICY_PATH", nullptr},
      {"KELVO_AGENT_CONTROL_SOCKET_PATH", nullptr},
      {"KELVO_TLS_CA_PATH", "TLS CA path must be absolute"},
      {"KELVO_JOIN_CA_OUTPUT_PATH", "certificate authority output path must be absolute"},
      {"KELVO_LEGAL_ACCEPTANCE_PATH", "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute path"},
      {"KELVO_SUPPORT_BUNDLE_PATH", "support bundle output path must be absolute"},
      {"KELVO_UPDATE_HOME", nullptr},
      {"KELVO_UPDATE_TRUSTED_ROOT_PATH", nullptr},
      {"KELVO_UPDATE_METADATA_PATH", nullptr},
      {"KELVO_UPDATE_STAGING_PATH", nullptr},
      {"KELVO_DIAGNOSTICS_HOME", nullptr},
      {"KELVO_HOME_MEMBERSHIP_SOCKET_PATH", nullptr},
      {"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", nullptr},
      {"KELVO_APP_GATEWAY_DISCOVERY", nullptr},
      {"KELVO_THEATER_VIEWER_DIR", nullptr},
      {"KELVO_THEATER_VIEWER_MANIFEST", nullptr},
  };
  const std::string not_canonical =
      " is not canonical (it has a . or .. component, a doubled / or a trailing /)";
  const auto refused = [&](const std::vector<std::string>& command, const std::string& variable,
                           const std::string& value) {
    auto values = daemon.env();
    values[variable] = value;
    std::vector<std::string> words{"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.path().string(),
                                   kAgent};
    words.insert(words.end(), command.begin(), command.end());
    return kelvo_test::run_process("/bin/sh", words, values);
  };
  const auto listing = [](const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> state_before = listing(daemon.state_dir);
  const auto nothing_written = [&] {
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    EXPECT_EQ(listing(daemon.state_dir), state_before);
    EXPECT_FALSE(fs::exists(daemon.root.path() / "updates"));
    EXPECT_FALSE(fs::exists(daemon.root.path() / "diagnostics"));
    EXPECT_TRUE(fs::is_empty(daemon.run_dir));
    EXPECT_TRUE(daemon.hub.requests().empty());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    const std::string name(row.variable);
    const std::string relative = name == "KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS"
                                     ? daemon.socket_path.string() + ", made/here"
                                     : std::string("made/here");
    const auto by_relative = refused({"run"}, name, relative);
    EXPECT_EQ(by_relative.status, 1);
    EXPECT_EQ(by_relative.out, "");
    EXPECT_EQ(by_relative.err,
              "Error: \"" +
                  (row.relative_refusal != nullptr
                       ? std::string(row.relative_refusal)
                       : name + " must be an absolute, canonical path: made/here is not absolute") +
                  "\"\n");
    nothing_written();
    const std::string doubled = daemon.run_dir.string() + "//made";
    const auto by_doubled = refused({"run"}, name, doubled);
    EXPECT_EQ(by_doubled.status, 1);
    EXPECT_EQ(by_doubled.err, "Error: \"" + name + " must be an absolute, canonical path: " +
                                  doubled + not_canonical + "\"\n");
    nothing_written();
  }
}

// Each command is checked on the paths it reads: one that reads a malformed variable refuses it
// by name before anything is written; one that does not read it ends exactly as without it.
// `run` and `heartbeat-once` with local work off read no path: they print the gate record.
TEST(DaemonRun, EachCommandRefusesOnlyTheMalformedPathsItReads) {
  Daemon daemon;
  const kelvo_test::TempDir cwd;
  const std::string dotted_journal = daemon.state_dir.string() + "/./journal.json";
  const std::string common = " must be an absolute, canonical path: ";
  struct Row {
    std::vector<std::string> command;
    std::string variable;
    std::string value;
    std::optional<std::string> refusal;  // none: unaffected
    bool work_off = false;
  };
  const Row rows[] = {
      {{"status"}, "KELVO_THEATER_VIEWER_DIR", "relative/dir", std::nullopt},
      {{"status"}, "KELVO_DIAGNOSTICS_HOME", "diagnostics", std::nullopt},
      {{"status"}, "KELVO_TLS_CA_PATH", "ca.pem", std::nullopt},
      {{"run"}, "KELVO_THEATER_VIEWER_DIR", "relative/dir", std::nullopt, true},
      {{"run"}, "KELVO_AGENT_STATE_PATH", "state/identity.json", std::nullopt, true},
      {{"heartbeat-once"}, "KELVO_AGENT_STATE_PATH", "state/identity.json", std::nullopt, true},
      {{"run-once"},
       "KELVO_AGENT_STATE_PATH",
       "state/identity.json",
       "KELVO_AGENT_STATE_PATH" + common + "state/identity.json is not absolute"},
      {{"run-once"},
       "KELVO_AGENT_JOURNAL_PATH",
       dotted_journal,
       "KELVO_AGENT_JOURNAL_PATH" + common + dotted_journal +
           " is not canonical (it has a . or .. component, a doubled / or a trailing /)"},
      {{"seal"}, "KELVO_AGENT_JOURNAL_PATH", dotted_journal, std::nullopt},
      {{"seal"},
       "KELVO_AGENT_STATE_PATH",
       "state/identity.json",
       "KELVO_AGENT_STATE_PATH" + common + "state/identity.json is not absolute"},
      {{"enroll"}, "KELVO_TLS_CA_PATH", "ca.pem", "TLS CA path must be absolute"},
      {{"enroll"}, "KELVO_UPDATE_HOME", "updates", std::nullopt},
      {{"enroll"}, "KELVO_LEGAL_ACCEPTANCE_PATH", "legal.json", std::nullopt},
      {{"join"},
       "KELVO_JOIN_CA_OUTPUT_PATH",
       "hub-ca.pem",
       "certificate authority output path must be absolute"},
      {{"join"}, "KELVO_THEATER_VIEWER_MANIFEST", "manifest.json", std::nullopt},
      {{"app-url"}, "KELVO_THEATER_VIEWER_DIR", "relative/dir", std::nullopt},
      {{"app-url"},
       "KELVO_APP_GATEWAY_DISCOVERY",
       "app-gateway.json",
       "KELVO_APP_GATEWAY_DISCOVERY" + common + "app-gateway.json is not absolute"},
      {{"legal", "show", "--json"},
       "KELVO_LEGAL_ACCEPTANCE_PATH",
       "legal.json",
       "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute path"},
      {{"legal", "show", "--json"}, "KELVO_AGENT_JOURNAL_PATH", "journal.json", std::nullopt},
      {{"diagnostics", "status"},
       "KELVO_AGENT_CONTROL_SOCKET_PATH",
       "control.sock",
       "KELVO_AGENT_CONTROL_SOCKET_PATH" + common + "control.sock is not absolute"},
  };
  const auto run = [&](const Row& row, bool with_variable) {
    auto values = daemon.env();
    values["HOME"] = daemon.root.path().string();
    values.erase("KELVO_ENROLLMENT_TOKEN");
    if (row.work_off) values.erase("KELVO_WORK_ENABLED");
    if (with_variable) values[row.variable] = row.value;
    std::vector<std::string> words{"sh", "-c", "cd \"$0\" && exec \"$@\" </dev/null",
                                   cwd.path().string(), kAgent};
    words.insert(words.end(), row.command.begin(), row.command.end());
    return kelvo_test::run_process("/bin/sh", words, values);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command.front() + " with " + row.variable + "=" + row.value);
    const std::size_t hub_before = daemon.hub.requests().size();
    const auto got = run(row, true);
    if (row.refusal) {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "Error: \"" + *row.refusal + "\"\n");
      EXPECT_TRUE(fs::is_empty(cwd.path()));
      EXPECT_EQ(daemon.hub.requests().size(), hub_before);
      continue;
    }
    const auto baseline = run(row, false);
    EXPECT_EQ(got.status, baseline.status) << got.err;
    EXPECT_EQ(got.out, baseline.out);
    EXPECT_EQ(got.err, baseline.err);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    if (row.work_off) {
      EXPECT_EQ(got.status, 0);
      EXPECT_NE(got.out.find("\"reason\":\"local-work-disabled\""), std::string::npos) << got.out;
    }
  }
}

// Status always answers. A state path that is not absolute and canonical is never read, not even
// when a file of the identity's kind sits where it would lead: the state cannot be read.
TEST(DaemonRun, StatusReportsAMalformedStatePathAsUnreadable) {
  Daemon daemon;
  const kelvo_test::TempDir cwd;
  fs::create_directory(cwd.path() / "state");
  fs::copy_file(daemon.state_path, cwd.path() / "state" / "identity.json");
  struct Case {
    std::string state_path;
    std::string journal_path;
    std::string state;
    std::string custody;
    json::value journal_present;
  };
  const Case cases[] = {
      {daemon.state_path.string(), daemon.journal_path.string(), "enrolled",
       "linux-headless-file-0600", false},
      {"state/identity.json", daemon.journal_path.string(), "state-unreadable",
       "linux-custody-unreadable", false},
      {daemon.state_dir.string() + "/../state/identity.json", "state/journal.json",
       "state-unreadable", "linux-custody-unreadable", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_path);
    auto values = daemon.env();
    values["KELVO_AGENT_STATE_PATH"] = c.state_path;
    values["KELVO_AGENT_JOURNAL_PATH"] = c.journal_path;
    std::ofstream(cwd.path() / "state" / "journal.json");
    const auto status = kelvo_test::run_process(
        "/bin/sh", {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.path().string(), kAgent, "status"},
        values);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    const auto record = json::parse(status.out).as_object();
    EXPECT_EQ(record.at("state"), (json::object{{"state", c.state}}));
    EXPECT_EQ(record.at("platformCredentialCustody"), json::value(c.custody));
    EXPECT_EQ(record.at("workJournalPresent"), c.journal_present);
  }
}

// What stands at native-tools.json is looked at without following a link and without blocking:
// a FIFO, or a link to one, never holds the status answer, which then offers the script tools as
// it does when the native tools cannot be read.
TEST(DaemonRun, StatusAnswersAtOnceWhateverStandsAtNativeToolsJson) {
  Daemon daemon;
  // A script tool of the door, so each answer looks the native tools up.
  std::ofstream(daemon.state_dir / "tools.json")
      << R"({"schemaVersion":"kelvo.tool-offers/1","deviceLabel":"den","tools":[{"name":"grep",)"
         R"("description":"d","path":"/p","sha256":"s","argv":["a"],"timeoutSeconds":5,)"
         R"("inputSchema":{"type":"object","additionalProperties":false}}]})";
  const fs::path native = daemon.state_dir / "native-tools.json";
  const kelvo_test::TempDir elsewhere;
  const fs::path fifo = elsewhere.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto agent = daemon.start();
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  const std::function<void()> plants[] = {
      [&] { ASSERT_EQ(::mkfifo(native.c_str(), 0600), 0); },
      [&] { fs::create_symlink(fifo, native); },
  };
  for (const auto& plant : plants) {
    fs::remove(native);
    plant();
    for (const char* verb : {"status", "tools-status"}) {
      SCOPED_TRACE(verb);
      const auto asked = std::chrono::steady_clock::now();
      const auto answer = kelvo_agent::control_client::request(
          daemon.socket_path,
          json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}}, 5s, 1 << 20);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
      ASSERT_TRUE(answer) << answer.error().message();
      const auto& tools = std::string_view(verb) == "status" ? answer->at("tools") : *answer;
      ASSERT_EQ(tools.at("scriptTools").as_array().size(), 1u) << json::serialize(*answer);
      EXPECT_EQ(tools.at("scriptTools").at(0).at("name"), "grep");
    }
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0);
}

// A link to a valid native-tools.json is followed: the tools it names are the native tier's, so
// the door's script tool of the same name is held back as shadowed while the other is offered.
TEST(DaemonRun, StatusFollowsALinkToAValidNativeToolsJson) {
  Daemon daemon;
  const auto script_tool = [](std::string_view name) {
    return R"({"name":")" + std::string(name) +
           R"(","description":"d","path":"/p","sha256":"s","argv":["a"],"timeoutSeconds":5,)"
           R"("inputSchema":{"type":"object","additionalProperties":false}})";
  };
  std::ofstream(daemon.state_dir / "tools.json")
      << R"({"schemaVersion":"kelvo.tool-offers/1","deviceLabel":"den","tools":[)"
      << script_tool("grep") << "," << script_tool("words") << "]}";
  const kelvo_test::TempDir elsewhere;
  const fs::path real = elsewhere.path() / "native.json";
  std::ofstream(real) << R"({"tools":[{"name":"grep","path":")" << fs::canonical("/bin/sh").string()
                      << R"("}]})";
  fs::create_symlink(real, daemon.state_dir / "native-tools.json");
  auto agent = daemon.start();
  ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();
  const auto answer = kelvo_agent::control_client::request(
      daemon.socket_path,
      json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s, 1 << 20);
  ASSERT_TRUE(answer) << answer.error().message();
  const auto& tools = answer->at("tools");
  ASSERT_EQ(tools.at("scriptTools").as_array().size(), 1u) << json::serialize(tools);
  EXPECT_EQ(tools.at("scriptTools").at(0).at("name"), "words");
  EXPECT_EQ(tools.at("errors"),
            (json::array{"tool grep is also declared in native-tools.json (tool_name_shadowed): a "
                         "tool door is never the native tier's door"}));

  // A native tools file that cannot be taken is told in the same list, and the door's shadow
  // check is skipped without it: a link to a FIFO, and a link to another user's file.
  struct Case {
    const char* what;
    std::function<std::optional<fs::path>()> target;
    std::string error;
    // Why the target cannot be had where it cannot.
    const char* unavailable;
  };
  const Case cases[] = {
      {"a FIFO",
       [&elsewhere]() -> std::optional<fs::path> {
         const fs::path fifo = elsewhere.path() / "native.fifo";
         if (::mkfifo(fifo.c_str(), 0600) != 0) return std::nullopt;
         return fifo;
       },
       "native-tools.json must be a regular file within its size bound",
       "no FIFO could be made in the test's directory"},
      {"another user's file",
       [&elsewhere, &real]() -> std::optional<fs::path> {
         // As root the copy is given away; otherwise a system file shows as another user's
         // inside the user namespace the launcher gives the test.
         if (::geteuid() == 0) {
           const fs::path foreign = elsewhere.path() / "foreign.json";
           fs::copy_file(real, foreign);
           if (::chown(foreign.c_str(), 65534, 65534) != 0) return std::nullopt;
           return foreign;
         }
         struct stat info {};
         if (::stat("/etc/passwd", &info) != 0 || info.st_uid == ::geteuid() || info.st_uid == 0) {
           return std::nullopt;
         }
         return fs::path("/etc/passwd");
       },
       "native-tools.json must be owned by the running user or by root",
       "a file of another user takes root, to give a copy away, or the user namespace of ctest's "
       "launcher (tests/launcher), in which a file of root's shows as another user's"},
  };
  std::string lacking;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = c.target();
    if (!target) {
      lacking += std::string(lacking.empty() ? "" : "; ") + c.what + ": " + c.unavailable;
      continue;
    }
    fs::remove(daemon.state_dir / "native-tools.json");
    fs::create_symlink(*target, daemon.state_dir / "native-tools.json");
    const auto started = std::chrono::steady_clock::now();
    const auto status = kelvo_agent::control_client::request(
        daemon.socket_path,
        json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 5s, 1 << 20);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto& view = status->at("tools");
    EXPECT_EQ(view.at("errors"), (json::array{json::value(c.error)})) << json::serialize(view);
    EXPECT_EQ(view.at("scriptTools").as_array().size(), 2u) << json::serialize(view);
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0);
  // Everything else has been checked; the case that could not be had is told, not passed over.
  KELVO_NEED(lacking.empty(), lacking);
}

// Journal paths the daemon could write but not use safely are refused before anything starts:
// another spelling of the identity file, and a directory reached through a link, which store
// and load would not agree on.
TEST(DaemonRun, JournalPathsItCannotUseAreRefusedAtTheStart) {
  struct Case {
    const char* name;
    std::function<fs::path(const Daemon&)> journal;
    const char* error;
  };
  const Case cases[] = {
      {"the identity under another name",
       [](const Daemon& daemon) {
         fs::create_directory_symlink(daemon.state_dir, daemon.root.path() / "alias");
         return daemon.root.path() / "alias" / "identity.json";
       },
       "identity and work journal paths must be different"},
      {"a linked directory",
       [](const Daemon& daemon) {
         fs::create_directory_symlink(daemon.state_dir, daemon.root.path() / "linked");
         return daemon.root.path() / "linked" / "journal.json";
       },
       "/linked: work journal directory must be a real directory, not a symbolic link or a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    auto values = daemon.env(false);
    values["KELVO_AGENT_JOURNAL_PATH"] = c.journal(daemon).string();
    const auto finished =
        kelvo_test::run_process(kAgent, std::vector<std::string>{kAgent, "run"}, values);
    EXPECT_EQ(finished.status, 1);
    EXPECT_NE(finished.err.find(c.error), std::string::npos) << finished.err;
    EXPECT_TRUE(daemon.hub.requests().empty());
  }
}

// The gateway binds the policy's port, or another when that one is held; the discovery file
// names the port that answers, and the stop unbinds it and takes the file away.
TEST(DaemonRun, AppGatewayFollowsThePolicyAndTheStop) {
  struct Case {
    const char* name;
    bool port_held;
  };
  for (const Case& c : {Case{"asked port free", false}, Case{"asked port held", true}}) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    auto holder = kelvo_agent::daemon::bind_loopback(0);
    ASSERT_TRUE(holder) << holder.error();
    const auto asked = *holder->local_port();
    if (!c.port_held) holder = kelvo_agent::daemon::bind_loopback(0);  // frees the asked port
    write_policy(daemon.policy_path,
                 R"("appConnections":true,"appGatewayPort":)" + std::to_string(asked));

    auto agent = daemon.start();
    std::vector<std::string> seen;
    auto bound = until_event(*agent, "app-gateway-bound", 20s, &seen);
    ASSERT_TRUE(bound) << agent->transcript();
    const auto port = (*bound)["port"].to_number<std::uint16_t>();
    const bool fell_back =
        std::find(seen.begin(), seen.end(), "app-gateway-port-fallback") != seen.end();
    EXPECT_EQ(fell_back, c.port_held);
    if (c.port_held) {
      EXPECT_NE(port, asked);
    } else {
      EXPECT_EQ(port, asked);
    }
    const auto discovery = daemon.run_dir / "app-gateway.json";
    const auto record = json::parse(kelvo_test::read_file(discovery));
    EXPECT_EQ(record.at("port").to_number<std::uint16_t>(), port);
    EXPECT_TRUE(accepts(port));
    // This hub has no session to give; once the cycle has heard so it waits.
    if (std::find(seen.begin(), seen.end(), "session-unavailable") == seen.end()) {
      ASSERT_TRUE(until_event(*agent, "session-unavailable", 10s)) << agent->transcript();
    }

    seen.clear();
    agent->signal(SIGTERM);
    ASSERT_TRUE(until_event(*agent, "shutdown", 15s, &seen)) << agent->transcript();
    EXPECT_EQ(agent->wait(10s), 0);
    const std::vector<std::string> closing{"draining",         "app-gateway-unbound",
                                           "farewell-skipped", "control-socket-unbound",
                                           "drain-complete",   "shutdown"};
    EXPECT_EQ(seen, closing);
    EXPECT_FALSE(fs::exists(discovery));
    EXPECT_FALSE(accepts(port));
  }
}

// A step's error ends the run through the drain: the gateway unbinds and takes its discovery
// file with it, the control socket goes, and the run still ends with the error.
TEST(DaemonRun, AnErrorEndsTheRunThroughTheDrain) {
  // The journal belongs to the node of the fixtures, not to this one: the first cycle's
  // submission step ends the run.
  Daemon daemon("2099-01-01T00:00:00Z", "44444444-5555-4666-8777-888888888888");
  daemon.ready_journal();
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto agent = daemon.start();
  std::vector<std::string> seen;
  ASSERT_TRUE(until_event(*agent, "app-gateway-bound", 20s, &seen)) << agent->transcript();
  const auto discovery = daemon.run_dir / "app-gateway.json";
  seen.clear();
  ASSERT_TRUE(until_event(*agent, "control-socket-unbound", 15s, &seen)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 1);
  // The drain's own submission meets the same journal and ends the drain there.
  const std::vector<std::string> closing{"draining", "app-gateway-unbound",
                                         "control-socket-unbound"};
  EXPECT_EQ(seen, closing);
  EXPECT_FALSE(fs::exists(discovery));
  EXPECT_FALSE(fs::exists(daemon.socket_path));
  EXPECT_TRUE(fs::exists(daemon.journal_path));
}

// The start-up refresh asks the hub with the node's credential and puts the account clause
// into the status answer; a hub that cannot say leaves the account marked unavailable.
TEST(DaemonRun, StatusShowsTheAccountAfterTheStartUpRefresh) {
  const std::string account_id = "9b2f4a1c-3d5e-4f60-8a7b-1c2d3e4f5a6b";
  struct Case {
    const char* name;
    int status;
    std::string body;
    json::value clause;
  };
  const Case cases[] = {
      {"linked", 200,
       R"({"schemaVersion":"kelvo.contracts/1","accountAccessEnabled":true,"linked":true,)"
       R"("account":{"accountId":")" +
           account_id +
           R"(","displayName":"Ada","status":"active","proof":{"kind":"passkey"},)"
           R"("plan":"free"},"pageUrl":"https://hub.example/account","signIn":"passkey",)"
           R"("labels":{"title":"Account"}})",
       json::object{{"accountAccessEnabled", true},
                    {"accountId", account_id},
                    {"available", true},
                    {"displayName", "Ada"},
                    {"linked", true},
                    {"pageUrl", "https://hub.example/account"},
                    {"proof", json::object{{"kind", "passkey"}}},
                    {"status", "active"}}},
      {"hub unavailable", 503, R"({"code":"unavailable"})", json::object{{"available", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    kelvo_test::HubAnswer answer;
    answer.method = "GET";
    answer.path = "/v1/agent/account";
    answer.status = c.status;
    answer.body = c.body;
    daemon.hub.script(answer);
    auto agent = daemon.start();
    ASSERT_TRUE(until_event(*agent, "started", 20s)) << agent->transcript();

    json::value account;
    for (int i = 0; i < 200 && account.is_null(); ++i) {
      const auto status = control_status(daemon.socket_path);
      if (const auto* found = status.at("identity").as_object().if_contains("account")) {
        account = *found;
      } else {
        std::this_thread::sleep_for(25ms);
      }
    }
    EXPECT_EQ(account, c.clause);
    bool asked_with_credential = false;
    for (const auto& request : daemon.hub.requests()) {
      if (request.path == "/v1/agent/account") {
        asked_with_credential = request.header("Authorization") == "Bearer " + credential_text();
      }
    }
    EXPECT_TRUE(asked_with_credential);

    agent->signal(SIGTERM);
    EXPECT_TRUE(until_event(*agent, "shutdown", 15s)) << agent->transcript();
    EXPECT_EQ(agent->wait(10s), 0);
  }
}

// The first cycle accounts the pool stores into the status answer and tries the model list
// for the hub that lives beside the state directory.
TEST(DaemonRun, FirstCycleAccountsStorageAndTriesTheModelList) {
  Daemon daemon;
  const auto hub_dir = daemon.root.path() / "hub";
  fs::create_directory(hub_dir);
  std::ofstream(hub_dir / "pool.json") << R"({"schemaVersion":"kelvo.personal-pool/1","hubHome":")"
                                       << (daemon.root.path() / "hub-home").string() << R"("})";
  auto agent = daemon.start();
  std::vector<std::string> seen;
  auto report = until_event(*agent, "model-list-not-handed-over", 20s, &seen);
  ASSERT_TRUE(report) << agent->transcript();
  EXPECT_EQ((*report)["state"], "unconfigured");
  EXPECT_TRUE((*report)["error"].as_string().starts_with("no lane origin")) << (*report)["error"];

  const auto status = control_status(daemon.socket_path);
  const auto& storage = status.at("storage");
  ASSERT_TRUE(storage.is_object()) << json::serialize(status);
  EXPECT_EQ(storage.at("directory"), json::value(daemon.state_dir.string()));
  EXPECT_TRUE(storage.at("accountedAt").is_string());
  EXPECT_EQ(storage.at("consented"), false);

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_event(*agent, "shutdown", 15s, &seen)) << agent->transcript();
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "model-list-not-handed-over"), 1);
}

}  // namespace

namespace {

// The reconciler, a task the run cannot go on without, made to throw by the test builds' fault
// switch: its failure is told by name, the run still drains in order (the farewell, the socket
// file) and ends with an error that names the task, never with "shutdown".
TEST(DaemonRun, AReconcilerThatThrowsIsToldByNameAndEndsTheRunThroughTheDrain) {
  Daemon daemon;
  write_policy(daemon.policy_path, R"("appConnections":true)");
  auto env = daemon.env();
  env["KELVO_TEST_RECONCILER_THROWS"] = "1";
  const auto ended =
      kelvo_test::run_process("/usr/bin/timeout", {"timeout", "60", kAgent.string(), "run"}, env);
  EXPECT_EQ(ended.status, 1) << ended.out;
  EXPECT_EQ(ended.err,
            "Error: \"the daemon's background task app-operation-reconciler failed: the "
            "reconciler's test fault\"\n");
  std::vector<std::string> names;
  std::optional<json::object> failed;
  std::istringstream lines(ended.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = parse_event(line);
    names.emplace_back(event.at("event").as_string());
    if (names.back() == "background-task-failed") failed = event;
  }
  ASSERT_TRUE(failed) << ended.out;
  EXPECT_EQ(failed->at("task"), "app-operation-reconciler");
  EXPECT_EQ(failed->at("error"), "the reconciler's test fault");
  const auto at = [&names](std::string_view name) {
    return std::ranges::find(names, name) - names.begin();
  };
  EXPECT_LT(at("background-task-failed"), at("draining")) << ended.out;
  EXPECT_LT(at("draining"), at("control-socket-unbound")) << ended.out;
  EXPECT_LT(at("control-socket-unbound"), at("drain-complete")) << ended.out;
  EXPECT_EQ(names.back(), "drain-complete") << ended.out;
  EXPECT_EQ(std::ranges::count(names, "shutdown"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(daemon.socket_path)));
}

}  // namespace
