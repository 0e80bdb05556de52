// Agent doors, messages and the Telegram bridge through the real executable: `run` against the
// fake hub over TLS with requests on its control socket, the inbox and the registry while the
// daemon is killed, decommission over the bridge's files, and the files that several verbs
// change at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "node_state_fixture.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/daemon_events.hpp"
#include "support/fake_hub.hpp"
#include "support/running_process.hpp"
#include "support/stored_identity.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr std::string_view kNode = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kPeer = "7b00aa11-0000-4000-8000-000000000002";


mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

struct Daemon {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path socket_path = root.path() / "run/control.sock";
  fs::path ca_path = root.path() / "ca.pem";

  Daemon() {
    fs::create_directories(state_dir);
    fs::create_directories(socket_path.parent_path());
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(socket_path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(ca_path) << hub.ca_pem();
    if (!kelvo_test::store_node_identity(state_path, kNode)) {
      throw std::runtime_error("cannot store the identity");
    }
    write_policy(R"("agentMessagingSend":true,"agentMessagingInbound":"my-devices")");
  }

  void write_policy(std::string_view members) const {
    std::ofstream(policy_path) << R"({"schemaVersion":"kelvo.contribution-policy/1",)"
                               << R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,)"
                               << R"("minBatteryPercent":0,)" << members << "}";
    fs::permissions(policy_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  void script_session_and_beats() const {
    hub.script({.method = "POST", .path = "/v1/agent/sessions", .status = 201,
                .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                        R"("sessionId":"77777777-7777-4777-8777-777777777777",)"
                        R"("expiresAt":"2099-01-01T00:00:00Z"})"});
    hub.script({.method = "POST", .path = "/v1/agent/heartbeat", .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                        R"("receivedAt":"2026-12-14T10:00:00Z",)"
                        R"("availableUntil":"2026-12-14T10:05:00Z","agentDirectory":[)"
                        R"({"nodeId":")" + std::string(kPeer) +
                        R"(","handles":["mail"],"namedAt":"2026-12-14T09:00:00Z"}]})"});
  }

  std::unique_ptr<RunningProcess> start() const {
    const std::map<std::string, std::string> env{
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
        {"KELVO_AGENT_STATE_PATH", state_path.string()},
        {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
        {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
        {"KELVO_TLS_CA_PATH", ca_path.string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()},
        {"KELVO_OS_VERSION", "Debian 12"},
        {"KELVO_MEMORY_BYTES", "17179869184"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    return std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"}, env);
  }

  json::object ask(std::string_view verb, std::string_view members = "") const {
    auto request = json::parse(R"({"schemaVersion":"kelvo.agent-control/1","verb":")" +
                               std::string(verb) + "\"" + std::string(members) + "}");
    auto answer = kelvo_agent::control_client::request(socket_path, request, 5s, 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  // Polls until the control socket answers.
  void wait_ready() const {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(socket_path)) {
        try {
          ask("status");
          return;
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("the control socket never answered");
  }
};

std::vector<json::object> beats(const kelvo_test::FakeHub& hub) {
  std::vector<json::object> seen;
  for (const auto& request : hub.requests()) {
    if (request.path == "/v1/agent/heartbeat") seen.push_back(json::parse(request.body).as_object());
  }
  return seen;
}

std::string code_of(const json::object& answer) {
  if (answer.at("status") == "ok") return "ok";
  std::string text(answer.at("code").as_string());
  if (const auto* cause = answer.if_contains("cause")) text += " | " + std::string(cause->as_string());
  return text;
}

TEST(AgentsDaemon, RegisteredDoorsReachTheBeatAndTheDirectoryReachesTheList) {
  Daemon daemon;
  daemon.script_session_and_beats();
  auto agent = daemon.start();
  daemon.wait_ready();
  const auto registered =
      daemon.ask("agents-register", R"(,"agents":{"handle":"notes","acceptsMessages":true})");
  ASSERT_EQ(code_of(registered), "ok") << json::serialize(registered);
  EXPECT_EQ(registered.at("address"), "notes@11111111");
  EXPECT_EQ(mode_of(daemon.state_dir / "agents"), 0700U);
  EXPECT_EQ(mode_of(daemon.state_dir / "agents/registry.json"), 0600U);

  // The beat after the registration carries the handle; its answer fills the directory.
  bool published = false;
  for (int i = 0; i < 1400 && !published; ++i) {
    for (const auto& beat : beats(daemon.hub)) {
      const auto* handles = beat.if_contains("agentHandles");
      published = published || (handles != nullptr && *handles == json::array{"notes"});
    }
    if (!published) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(published) << agent->transcript();
  // The hub records the beat before the daemon has read its answer.
  auto listed = daemon.ask("agents-list");
  for (int i = 0; i < 400 && listed.at("elsewhere").as_array().empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    listed = daemon.ask("agents-list");
  }
  const auto& elsewhere = listed.at("elsewhere").as_array();
  ASSERT_EQ(elsewhere.size(), 1U) << json::serialize(listed);
  EXPECT_EQ(elsewhere[0].at("address"), "mail@7b00aa11");
  EXPECT_EQ(listed.at("inbound"), "my-devices");

  const auto status = daemon.ask("status");
  EXPECT_EQ(status.at("bridges"), (json::object{{"telegram", nullptr}}));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

TEST(AgentsDaemon, EachFamilyRefusesWithItsExactCodeAndCause) {
  Daemon daemon;
  auto agent = daemon.start();
  daemon.wait_ready();
  const std::string peer(kPeer);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("verb":"agents-register","agents":{"handle":"x","colour":1})",
       "request_not_a_closed_control_record"},
      {R"("verb":"messages-threads","messages":{"thread":1})", "request_not_a_closed_control_record"},
      {R"("verb":"bridge-telegram-status","bridge":{"token":"1"})",
       "request_not_a_closed_control_record"},
      {R"("verb":"agents-register","agents":null)", "agents_register_body_required"},
      {R"("verb":"agents-register","agents":{"handle":"telegram"})",
       "agent_handle_reserved | this handle is the Telegram bridge's own door"},
      {R"("verb":"agents-send","agents":{"handle":"nobody"})",
       "agent_unknown | no door on this device holds that handle; register it first"},
      {R"("verb":"agents-receive")", "agent_handle_required"},
      {R"("verb":"agents-forget")", "unsupported_verb"},
      {R"("verb":"messages-send","messages":{"textPath":"/x"})",
       "messages_plane_unavailable | this build has no message plane: the daemon's sealing pass "
       "is part of the LAN and mesh feature, and is unix-only"},
      {R"("verb":"messages-mark-read","messages":{"threadId":")" + peer + R"("})",
       "messages_thread_not_found"},
      {R"("verb":"messages-mark-read")", "messages_thread_required"},
      {R"("verb":"messages-nope")", "unsupported_verb"},
      {R"("verb":"bridge-telegram-connect","bridge":{"tokenPath":"/tmp/t","botId":")" + peer +
           R"(","tradeoffAcknowledged":true,"cardSha256":"x"})",
       "bridge_plane_unavailable | this build has no message plane: the bridge writes into sealed "
       "threads, which are part of the LAN and mesh feature"},
      {R"("verb":"bridge-telegram-pair-code")", "bridge_not_connected"},
      {R"("verb":"bridge-telegram-unpair","bridge":{})", "bridge_not_connected"},
      {R"("verb":"bridge-telegram-disconnect")", "bridge_not_connected"},
      {R"("verb":"bridge-telegram-nope")", "unknown_control_verb"},
  };
  for (const auto& [members, expected] : cases) {
    auto request = json::parse(R"({"schemaVersion":"kelvo.agent-control/1",)" + members + "}");
    auto answer = kelvo_agent::control_client::request(daemon.socket_path, request, 5s, 1 << 20);
    ASSERT_TRUE(answer) << members;
    EXPECT_EQ(code_of(answer->as_object()), expected) << members;
  }
  for (const auto& request : daemon.hub.requests()) {
    EXPECT_FALSE(request.path.starts_with("/bot")) << request.path;
  }
  EXPECT_FALSE(fs::exists(daemon.state_dir / "bridges"));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

// A long thread of large sealed messages, every one within the envelope's bound: 5,000 lines and
// more than 64 MiB. The daemon lists it with its last sequence and marks it read through that.
TEST(AgentsDaemon, ALongThreadOfLargeMessagesIsListedAndMarkedRead) {
  Daemon daemon;
  const std::string thread = "5a5a5a5a-1111-4222-8333-444444444444";
  // About 14 KB a line: a ciphertext of 10,500 bytes, well within the envelope's 32 KiB.
  const std::string ciphertext(14000, 'A');
  constexpr int kLines = 5000;
  {
    fs::create_directories(daemon.state_dir / "messages");
    std::ofstream out(daemon.state_dir / "messages" / (thread + ".jsonl"), std::ios::binary);
    for (int sequence = 1; sequence <= kLines; ++sequence) {
      const std::string at = sequence == kLines ? "2026-03-01T00:00:00Z" : "2026-02-01T00:00:00Z";
      out << R"({"schemaVersion":"kelvo.message-record/1","threadId":")" << thread
          << R"(","senderDeviceId":")" << kPeer << R"(","recipientDeviceId":")" << kNode
          << R"(","sequence":)" << sequence << R"(,"direction":"in","recordedAt":")" << at
          << R"(","envelope":{"schemaVersion":"kelvo.message-envelope/1","senderDeviceId":")"
          << kPeer << R"(","sequence":)" << sequence
          << R"(,"nonceBase64":"AAAAAAAAAAAAAAAA","ciphertextBase64":")" << ciphertext << "\"}}\n";
    }
  }
  ASSERT_GT(fs::file_size(daemon.state_dir / "messages" / (thread + ".jsonl")),
            std::uintmax_t{64} << 20);

  auto agent = daemon.start();
  daemon.wait_ready();
  // Each read goes through the whole thread: a loaded, sanitized build may take seconds for it.
  const auto ask = [&daemon](std::string_view verb, std::string_view members = "") {
    auto request = json::parse(R"({"schemaVersion":"kelvo.agent-control/1","verb":")" +
                               std::string(verb) + "\"" + std::string(members) + "}");
    auto answer = kelvo_agent::control_client::request(daemon.socket_path, request, 60s, 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  };
  const auto threads = ask("messages-threads");
  ASSERT_EQ(code_of(threads), "ok") << json::serialize(threads);
  const auto& listed = threads.at("threads").as_array();
  ASSERT_EQ(listed.size(), 1U) << json::serialize(threads);
  EXPECT_EQ(listed[0].at("threadId"), thread.c_str());
  EXPECT_EQ(listed[0].at("messages"), kLines);
  EXPECT_EQ(listed[0].at("lastSequence"), kLines);
  EXPECT_EQ(listed[0].at("lastActivityAt"), "2026-03-01T00:00:00Z");

  const auto marked = ask("messages-mark-read", R"(,"messages":{"threadId":")" + thread + R"("})");
  ASSERT_EQ(code_of(marked), "ok") << json::serialize(marked);
  EXPECT_EQ(marked.at("threadId"), thread.c_str());
  EXPECT_EQ(marked.at("readThrough"), kLines);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

// Agent and bridge registries that cannot be read are named at start, in the status answer and
// in every verb's refusal, and no verb writes a registry of its own over them.
TEST(AgentsDaemon, BrokenRegistriesAreRefusedByNameAndKept) {
  Daemon daemon;
  const auto doors = daemon.state_dir / "agents/registry.json";
  const auto bridge = daemon.state_dir / "bridges/telegram.json";
  for (const auto& path : {doors, bridge}) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << R"({"schemaVersion":)";
  }
  auto agent = daemon.start();
  daemon.wait_ready();
  // The second of the two events read is the later one.
  EXPECT_TRUE(kelvo_test::said_within(*agent, "bridge-registry-unreadable", 10s));
  for (const auto& [event, path] : std::vector<std::pair<std::string, fs::path>>{
           {"agent-registry-unreadable", doors}, {"bridge-registry-unreadable", bridge}}) {
    const auto said = kelvo_test::daemon_events_read(
        *agent, [&](std::string_view name) { return name == event; });
    ASSERT_EQ(said.size(), 1U) << event << "\n" << agent->transcript();
    EXPECT_TRUE(std::string(said[0].at("error").as_string()).starts_with(path.string() + ": "))
        << json::serialize(said[0]);
  }
  const std::string doors_refused = "agent_registry_unreadable | " + doors.string() + ": ";
  const std::string bridge_refused = "bridge_registry_unreadable | " + bridge.string() + ": ";
  struct Case {
    std::string verb, members, refused;
  };
  const std::vector<Case> cases = {
      {"agents-register", R"(,"agents":{"handle":"notes","acceptsMessages":true})", doors_refused},
      {"agents-list", "", doors_refused},
      {"bridge-telegram-pair-code", "", bridge_refused},
      {"bridge-telegram-unpair", R"(,"bridge":{"chatDigest":"x"})", bridge_refused},
      {"bridge-telegram-disconnect", "", bridge_refused},
  };
  for (const auto& c : cases) {
    const auto answer = daemon.ask(c.verb, c.members);
    EXPECT_TRUE(code_of(answer).starts_with(c.refused)) << c.verb << ": " << json::serialize(answer);
  }
  const auto bridges = daemon.ask("status").at("bridges").as_object();
  EXPECT_EQ(bridges.at("telegram"), nullptr);
  EXPECT_TRUE(std::string(bridges.at("registryError").as_string()).starts_with(bridge.string()))
      << json::serialize(bridges);
  for (const auto& path : {doors, bridge}) {
    EXPECT_EQ(kelvo_test::slurp(path), R"({"schemaVersion":)") << path;
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

// A file the control socket's verbs read, change and write back: how a round seeds it, what each
// writer asks, and whether the file holds every writer's change afterwards (empty when it does).
struct SharedFile {
  std::string name;
  std::function<void(int round)> seed;
  std::function<std::string(int writer, int round)> request;
  std::function<std::string(const json::object& file, int round)> missing;
};

std::string pin_of(int node) {
  char id[37];
  std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", node);
  return id;
}

// For each file, N writers at once through the real control socket of one daemon, round after
// round: every answer is "ok", the file parses, and no writer's change is lost.
TEST(AgentsDaemon, WritersOfOneFileAtOnceLoseNoChange) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 1000;
  Daemon daemon;
  auto agent = daemon.start();
  daemon.wait_ready();
  // The daemon's receipts are read as they come: a full pipe would stop it mid-answer.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) agent->next_line(100ms);
  });
  const auto request = [](std::string_view verb, std::string_view members) {
    return R"({"schemaVersion":"kelvo.agent-control/1","verb":")" + std::string(verb) + "\"," +
           std::string(members) + "}";
  };
  // Tokens of the file door's own, one per writer, whose grants the writers change.
  std::vector<std::string> tokens;
  for (int writer = 0; writer < kWriters; ++writer) {
    const auto minted = daemon.ask("sealed-webdav-credential",
                                   R"(,"storage":{"appName":"Files","read":true,"write":true})");
    ASSERT_EQ(code_of(minted), "ok") << json::serialize(minted);
    tokens.emplace_back(minted.at("tokenId").as_string());
  }
  const auto pins_path = daemon.state_dir / "attestation-pins.json";
  const std::vector<SharedFile> files = {
      {"agents/registry.json", [](int) {},
       [&](int writer, int round) {
         return request("agents-register", R"("agents":{"handle":"writer)" +
                                               std::to_string(writer) + R"(","acceptsFrom":["r)" +
                                               std::to_string(round) + R"("]})");
       },
       [](const json::object& file, int round) {
         std::string missing;
         const auto& doors = file.at("doors").as_array();
         for (int writer = 0; writer < kWriters; ++writer) {
           const auto handle = "writer" + std::to_string(writer);
           const auto door = std::ranges::find_if(
               doors, [&](const json::value& d) { return d.at("handle") == handle.c_str(); });
           if (door == doors.end() ||
               door->at("acceptsFrom") != json::array{json::value("r" + std::to_string(round))}) {
             missing += " " + handle;
           }
         }
         if (doors.size() != kWriters) missing += " (" + std::to_string(doors.size()) + " doors)";
         return missing;
       }},
      {"attestation-pins.json",
       [&](int) {
         json::object pins;
         for (int node = 0; node <= kWriters; ++node) {
           pins[pin_of(node)] = json::object{{"keyDigest", "sha256:" + std::string(64, 'a')},
                                             {"publicKeySpki", "AAAA"},
                                             {"pinnedAt", "2026-01-01T00:00:00Z"}};
         }
         std::ofstream(pins_path, std::ios::trunc) << json::serialize(json::object{
             {"schemaVersion", "kelvo.attestation-pins/1"}, {"pins", std::move(pins)}});
         fs::permissions(pins_path, fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
       },
       [&](int writer, int) {
         return request("sealed-pins-forget",
                        R"("sealed":{"nodeId":")" + pin_of(writer + 1) + R"("})");
       },
       [](const json::object& file, int) {
         std::string left;
         for (const auto& [node, pin] : file.at("pins").as_object()) left += " " + std::string(node);
         return left == " " + pin_of(0) ? "" : "pins left:" + left;
       }},
      {"sealed-webdav-access.json", [](int) {},
       [&](int writer, int round) {
         return request("sealed-webdav-grant",
                        R"("storage":{"tokenId":")" + tokens[static_cast<std::size_t>(writer)] +
                            R"(","read":true,"write":)" +
                            ((writer + round) % 2 == 0 ? "true" : "false") + "}");
       },
       [&](const json::object& file, int round) {
         std::string missing;
         const auto& grants = file.at("grants").as_array();
         for (int writer = 0; writer < kWriters; ++writer) {
           const auto& token = tokens[static_cast<std::size_t>(writer)];
           const auto grant = std::ranges::find_if(
               grants, [&](const json::value& g) { return g.at("tokenId") == token.c_str(); });
           if (grant == grants.end() || grant->at("write") != ((writer + round) % 2 == 0)) {
             missing += " writer" + std::to_string(writer);
           }
         }
         return missing;
       }},
  };
  for (const auto& file : files) {
    for (int round = 0; round < kRounds; ++round) {
      file.seed(round);
      std::latch start(kWriters);
      std::vector<std::string> answers(kWriters);
      std::vector<std::thread> writers;
      for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
          const auto line = json::parse(file.request(writer, round));
          start.arrive_and_wait();
          auto answer =
              kelvo_agent::control_client::request(daemon.socket_path, line, 60s, 1 << 20);
          answers[static_cast<std::size_t>(writer)] =
              answer ? code_of(answer->as_object()) : answer.error().message();
        });
      }
      for (auto& writer : writers) writer.join();
      for (const auto& answer : answers) {
        EXPECT_EQ(answer, "ok") << file.name << ", round " << round;
      }
      const auto text = kelvo_test::slurp(daemon.state_dir / file.name);
      boost::system::error_code error;
      const auto parsed = json::parse(text, error);
      EXPECT_FALSE(error) << file.name << ", round " << round << ": " << text;
      if (error) break;
      const auto missing = file.missing(parsed.as_object(), round);
      EXPECT_EQ(missing, "") << file.name << ", round " << round << ": " << text;
      if (!missing.empty()) break;
    }
  }
  done = true;
  drain.join();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

std::string wrapper(std::string_view payload, std::string_view recipient) {
  return R"({"schemaVersion":"kelvo.received-delivery/1","senderDeviceId":")" +
         std::string(kPeer) + R"(","recipientDeviceId":")" + std::string(recipient) +
         R"(","via":"mesh-direct","payloadBase64":")" +
         kelvo_support::base64::encode_standard(kelvo_support::crypto::bytes_of(payload)) + R"("})";
}

// Each inbox file ends exactly once: still in the inbox or in one held subdirectory.
std::map<std::string, int> where_files_are(const fs::path& inbox) {
  std::map<std::string, int> found;
  for (const auto& entry : fs::recursive_directory_iterator(inbox)) {
    if (entry.is_regular_file()) ++found[entry.path().filename().string()];
  }
  return found;
}

TEST(AgentsDaemon, KilledDaemonsLeaveEveryInboxFileOnceAndOneWholeRegistry) {
  Daemon daemon;
  const auto inbox = daemon.state_dir / "messages/inbox";
  fs::create_directories(inbox);
  const std::string tool = R"({"schemaVersion":"kelvo.tool-delivery/1","kind":"call","callId":")" +
                           std::string(kPeer) + R"(","senderDeviceId":")" + std::string(kPeer) +
                           R"(","recipientDeviceId":")" + std::string(kNode) +
                           R"(","nonceBase64":"a","ciphertextBase64":"b"})";
  for (int i = 0; i < 40; ++i) {
    const auto name = "d" + std::to_string(i) + ".json";
    std::ofstream(inbox / name) << (i % 4 == 0 ? wrapper(tool, kNode)
                                    : i % 4 == 1 ? wrapper(tool, kPeer)
                                    : i % 4 == 2 ? std::string("{broken")
                                                 : std::string());
  }
  for (int round = 0; round < 6; ++round) {
    auto agent = daemon.start();
    daemon.wait_ready();
    if (round == 0) {
      ASSERT_EQ(code_of(daemon.ask("agents-register", R"(,"agents":{"handle":"a"})")), "ok");
    }
    std::vector<std::thread> askers;
    for (int i = 0; i < 3; ++i) {
      askers.emplace_back([&daemon, i] {
        try {
          daemon.ask("agents-receive", R"(,"agents":{"handle":"notes"})");
          daemon.ask("agents-register",
                     R"(,"agents":{"handle":"door)" + std::to_string(i) + R"(","acceptsFrom":[)" +
                         R"("a","b","c"]})");
        } catch (const std::exception&) {
          // The kill may land mid-request.
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    agent->signal(SIGKILL);
    for (auto& asker : askers) asker.join();
    agent->wait(10s);
    fs::remove(daemon.socket_path);
  }
  const auto found = where_files_are(inbox);
  for (int i = 0; i < 40; ++i) {
    const auto name = "d" + std::to_string(i) + ".json";
    EXPECT_EQ(found.count(name) ? found.at(name) : 0, 1) << name;
    if (i % 4 == 0) {
      EXPECT_TRUE(fs::exists(inbox / name)) << name;
    }
  }
  const auto registry = kelvo_test::slurp(daemon.state_dir / "agents/registry.json");
  const auto parsed = json::parse(registry).as_object();
  EXPECT_EQ(parsed.at("schemaVersion"), "kelvo.agent-registry/1");
  EXPECT_FALSE(parsed.at("doors").as_array().empty());
}

std::string bridge_registry() {
  return R"({"schemaVersion":"kelvo.telegram-bridge/1",)"
         R"("reference":"aaaaaaaa-0000-4000-8000-000000000001",)"
         R"("custody":"development-file-0600-only",)"
         R"("botId":"bbbbbbbb-0000-4000-8000-000000000002","botName":"Helper",)"
         R"("tokenDigest":"0123456789ab",)"
         R"("consent":{"cardSha256":"sha256:00","acceptedAt":"2026-01-01T00:00:00Z"},)"
         R"("connectedAt":"2026-01-01T00:00:00Z"})";
}

void place_bridge(const fs::path& dir, const std::string& registry) {
  fs::create_directories(dir / "bridges");
  std::ofstream(dir / "bridges/telegram.json") << registry;
  std::ofstream(dir / "bridges/telegram-token-secret.json")
      << R"({"schemaVersion":"kelvo.telegram-token-secret/1","reference":"r","token":"1:secret"})";
  fs::create_directories(dir / "agents");
  std::ofstream(dir / "agents/registry.json")
      << R"({"schemaVersion":"kelvo.agent-registry/1","doors":[{"handle":"telegram",)"
         R"("doorKind":"app","acceptsMessages":true,"registeredAt":"t"}]})";
}

TEST(AgentsDaemon, DisconnectAndDecommissionLeaveNoBridgeToken) {
  {
    Daemon daemon;
    place_bridge(daemon.state_dir, bridge_registry());
    auto agent = daemon.start();
    daemon.wait_ready();
    const auto answered = daemon.ask("bridge-telegram-disconnect");
    EXPECT_EQ(answered.at("disconnecting"), true) << json::serialize(answered);
    EXPECT_FALSE(fs::exists(daemon.state_dir / "bridges/telegram-token-secret.json"));
    const auto status = daemon.ask("status");
    EXPECT_EQ(status.at("bridges").at("telegram").at("disconnecting"), true);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0);
  }
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt registry" : "whole registry");
    kelvo_test::NodeState node;
    std::string failure;
    ASSERT_TRUE(node.populate(failure)) << failure;
    place_bridge(node.dir, corrupt ? std::string("{") : bridge_registry());
    auto env = node.env;
    env["KELVO_DECOMMISSION_CONFIRM_NODE_ID"] = std::string(kelvo_test::kNodeId);
    env["KELVO_CONFIRMED_REVOKED_NODE_ID"] = std::string(kelvo_test::kNodeId);
    env["KELVO_ALLOW_LOCAL_DECOMMISSION"] = "1";
    env["KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD"] = "1";
    const auto done = kelvo_test::run_agent({"decommission-local-state"}, env);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find(corrupt ? R"("bridgeTokenRemoved":false)"
                                    : R"("bridgeTokenRemoved":true)"),
              std::string::npos)
        << done.out;
    EXPECT_FALSE(fs::exists(node.dir / "bridges/telegram-token-secret.json"));
    EXPECT_EQ(kelvo_test::slurp(node.dir / "agents/registry.json").find("telegram"),
              std::string::npos);
  }
}

}  // namespace
