// The control socket of the real `run` stays answering while blocking verbs wait (a silent lane,
// a policy lock held by another process, a FIFO in the policy's place), and a daemon never takes
// over or removes a socket another listener answers on. Against the fake hub over TLS and a
// signed lane over HTTPS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/held_lock.hpp"
#include "support/lane_daemon.hpp"
#include "support/loopback_ports.hpp"
#include "support/needs.hpp"
#include "support/silent_socket.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPolicy =
    R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
    R"("onlyOnAc":false,"minBatteryPercent":0})";

class ControlPoolsDaemon : public kelvo_test::LaneDaemonTest {
 protected:
  void SetUp() override {
    const auto reason = unsupported();
    KELVO_NEED(!reason, reason.value_or(""));
    prepare();
    lane_->send("state lifted");
    desktop_host_ = true;
    write_private(state_dir() / "policy.json", kPolicy);
    kelvo_test::HubAnswer session;
    session.method = "POST";
    session.path = "/v1/agent/sessions";
    session.status = 201;
    session.body =
        R"({"schemaVersion":"kelvo.contracts/1","sessionId":"77777777-7777-4777-8777-777777777777",)"
        R"("expiresAt":"2099-01-01T00:00:00Z"})";
    hub_.script(session);
    kelvo_test::HubAnswer beat;
    beat.method = "POST";
    beat.path = "/v1/agent/heartbeat";
    beat.status = 202;
    beat.body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                R"("receivedAt":"2026-12-14T10:00:00Z","availableUntil":"2026-12-14T10:05:00Z"})";
    hub_.script(beat);
  }

  static void write_private(const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  fs::path socket() const { return run_dir() / "control.sock"; }

  std::unique_ptr<kelvo_test::RunningProcess> start_daemon() {
    auto agent = start({{"KELVO_OS_VERSION", "Debian 12"},
                        {"KELVO_MEMORY_BYTES", "17179869184"},
                        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"}});
    std::vector<std::string> seen;
    started_ = until_event(*agent, "started", 30s, seen).has_value();
    return agent;
  }

  // The answer and how long it took.
  std::pair<json::object, Clock::duration> ask(std::string_view verb, json::object extra = {}) {
    extra["schemaVersion"] = "kelvo.agent-control/1";
    extra["verb"] = verb;
    const auto began = Clock::now();
    auto answer = kelvo_agent::control_client::request(socket(), std::move(extra), 5s, 1 << 22);
    const auto took = Clock::now() - began;
    if (!answer || !answer->is_object()) return {json::object{}, took};
    return {answer->as_object(), took};
  }

  static bool eventually(const std::function<bool()>& reached, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!reached()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  void stop(kelvo_test::RunningProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(15s), 0) << agent.transcript();
  }

  bool started_ = false;
};

// Six join-document reads wait on a lane that takes the request and never answers; the scan and
// the status are still answered at once.
TEST_F(ControlPoolsDaemon, StalledLaneReadsLeaveTheScanAndStatusAnswering) {
  lane_->send("stall 600 after halt.json");
  auto agent = start_daemon();
  ASSERT_TRUE(started_) << agent->transcript();
  const auto lane_reads = [&] { return lane_->requests().size(); };
  const std::size_t before = lane_reads();
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([this] {
      // The stop may close the connection before an answer is written.
      (void)kelvo_agent::control_client::request(
          socket(),
          json::object{{"schemaVersion", "kelvo.agent-control/1"},
                       {"verb", "membership-join-document"}},
          30s, 1 << 20);
    });
  }
  struct Joined {
    std::vector<std::thread>& threads;
    ~Joined() {
      for (auto& thread : threads) thread.join();
    }
  } joined{readers};
  ASSERT_TRUE(eventually([&] { return lane_reads() > before; }, 20s)) << agent->transcript();
  std::this_thread::sleep_for(300ms);

  for (const std::string_view verb : {"hardware-scan", "status", "hardware-scan"}) {
    const auto [answer, took] = ask(verb);
    EXPECT_EQ(answer.if_contains("status") ? answer.at("status") : json::value(), "ok")
        << verb << " " << json::serialize(answer);
    EXPECT_LT(took, 1s) << verb;
  }
  stop(*agent);
}

// One exchange with the app gateway: the status and the JSON body of its answer.
std::pair<int, json::object> gateway_call(std::uint16_t port, std::string_view method,
                                          std::string_view path, const std::string& body,
                                          const std::string& headers = {}) {
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: " + "127.0.0.1:" + std::to_string(port) + "\r\n" +
                        headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body;
  const auto answer = kelvo_test::loopback_round_trip(port, {request}, 15);
  const auto split = answer.find("\r\n\r\n");
  if (answer.size() < 12 || split == std::string::npos) return {0, {}};
  boost::system::error_code error;
  auto parsed = json::parse(answer.substr(split + 4), error);
  return {std::stoi(answer.substr(9, 3)),
          error || !parsed.is_object() ? json::object{} : parsed.as_object()};
}

// The model list's lane read drips one byte a second (the lane transport lets such a read run for
// minutes); meanwhile a chat through the app gateway, whose journal commits need blocking threads
// too, is answered at once, and the stop still ends the run in order.
TEST_F(ControlPoolsDaemon, AModelListReadOnADrippingLaneLeavesAChatAnswering) {
  lane_->send("drip models.json");
  write_private(state_dir() / "policy.json",
                R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
                R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})");
  // A hub beside the state directory, so the home daemon reads the lane's list for it.
  fs::create_directories(root_.path() / "hub");
  std::ofstream(root_.path() / "hub" / "pool.json")
      << R"({"schemaVersion":"kelvo.personal-pool/1","hubHome":")"
      << (root_.path() / "hub-home").string() << R"("})";
  fs::create_directories(root_.path() / "hub-home");
  const std::string digest = "sha256:" + std::string(64, 'c');
  hub_.serving({{"runners", json::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
                {"nodes", json::array{json::object{}}},
                {"chatDigest", digest},
                {"answer", "An answer while the lane drips."},
                {"chunks", 1},
                {"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});

  auto agent = start({{"KELVO_OS_VERSION", "Debian 12"},
                      {"KELVO_MEMORY_BYTES", "17179869184"},
                      {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"}});
  std::vector<std::string> seen;
  const auto bound = until_event(*agent, "app-gateway-bound", 60s, seen);
  ASSERT_TRUE(bound) << agent->transcript();
  const auto port = bound->at("port").to_number<std::uint16_t>();

  const auto [asked_status, asked] =
      gateway_call(port, "POST", "/v1/app/connect", R"({"appName":"Chatter","scopes":["llm"]})");
  ASSERT_EQ(asked_status, 200) << json::serialize(asked);
  const auto approved =
      ask("app-approve", json::object{{"app", json::object{{"requestId", asked.at("requestId")}}}});
  ASSERT_EQ(approved.first.at("status"), "ok") << json::serialize(approved.first);
  const auto [picked_status, picked] = gateway_call(
      port, "POST", "/v1/app/connect/poll",
      R"({"requestId":")" + std::string(asked.at("requestId").as_string()) + R"(","pollSecret":")" +
          std::string(asked.at("pollSecret").as_string()) + R"("})");
  ASSERT_EQ(picked.at("connect"), "delivered") << json::serialize(picked);
  const std::string bearer =
      "Authorization: Bearer " + std::string(picked.at("token").as_string()) + "\r\n";

  const auto reading_the_list = [&] {
    const auto paths = lane_->requests();
    return std::ranges::any_of(paths, [](const std::string& path) {
      return path.find("models.json") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually(reading_the_list, 60s)) << agent->transcript();
  // Well into the drip, before the list could have arrived.
  std::this_thread::sleep_for(1s);

  const auto began = Clock::now();
  const auto [chat_status, chat] =
      gateway_call(port, "POST", "/v1/app/llm/chat",
                   R"({"modelDigest":")" + digest + R"(","prompt":"are you there"})",
                   bearer + "Idempotency-Key: dripping-lane-chat-01\r\n");
  const auto took = Clock::now() - began;
  EXPECT_EQ(chat_status, 200) << json::serialize(chat);
  EXPECT_EQ(chat.if_contains("operation") ? chat.at("operation").at("phase") : json::value(),
            "active")
      << json::serialize(chat);
  EXPECT_LT(took, 2s);

  agent->signal(SIGTERM);
  ASSERT_TRUE(until_event(*agent, "shutdown", 20s, seen)) << agent->transcript();
  EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
  EXPECT_EQ(std::ranges::count(seen, "model-list-handed-over"), 0);
}

// A policy lock another process holds, then a FIFO in the policy's place: the policy verbs answer
// their refusals within their patience, and the socket keeps answering meanwhile.
TEST_F(ControlPoolsDaemon, PolicyVerbsRefuseWithinThePatienceAndTheSocketKeepsAnswering) {
  auto agent = start_daemon();
  ASSERT_TRUE(started_) << agent->transcript();
  const auto read = ask("policy-read").first;
  ASSERT_EQ(read.at("status"), "ok") << json::serialize(read);
  const json::object write_body{
      {"policy", json::object{{"enabled", true},
                              {"idleSeconds", 120},
                              {"onlyOnAc", false},
                              {"minBatteryPercent", 30},
                              {"expectedRevision", read.at("policy").at("revision")},
                              {"expectedIdentity", read.at("policyIdentity")}}}};

  write_private(state_dir() / "policy.policy-lock", "");
  {
    kelvo_test::HeldLock holder(state_dir() / "policy.policy-lock");
    std::vector<std::thread> writers;
    std::atomic<int> refused_in_time{0};
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&] {
        const auto [answer, took] = ask("policy-write", write_body);
        const auto* cause = answer.if_contains("cause");
        if (cause != nullptr &&
            cause->as_string() == "policy transaction busy; retry after reading the policy" &&
            took < 4s) {
          ++refused_in_time;
        }
      });
    }
    std::this_thread::sleep_for(100ms);
    for (const std::string_view verb : {"status", "policy-read", "tools-status", "status"}) {
      const auto [answer, took] = ask(verb);
      EXPECT_FALSE(answer.empty()) << verb;
      EXPECT_LT(took, 1s) << verb;
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(refused_in_time.load(), 8);
  }

  fs::remove(state_dir() / "policy.json");
  ASSERT_EQ(::mkfifo((state_dir() / "policy.json").c_str(), 0600), 0);
  for (const std::string_view verb : {"policy-read", "status", "hardware-scan", "tools-status"}) {
    const auto [answer, took] = ask(verb);
    EXPECT_FALSE(answer.empty()) << verb;
    EXPECT_LT(took, 1s) << verb << " " << json::serialize(answer);
  }
  EXPECT_EQ(ask("policy-read").first.at("code"), "policy_unavailable");
  stop(*agent);
}

// A second daemon, of another node's state, bound to a socket a live one answers on refuses to
// start and leaves it be; the first one's stop removes only the socket file it made.
TEST_F(ControlPoolsDaemon, NeitherDaemonTakesOrRemovesTheOthersSocket) {
  auto first = start_daemon();
  ASSERT_TRUE(started_) << first->transcript();
  struct stat made {};
  ASSERT_EQ(::lstat(socket().c_str(), &made), 0);

  const fs::path other = root_.path() / "other-state";
  fs::create_directory(other);
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(kelvo_test::store_node_identity(other / "identity.json"));
  write_private(other / "policy.json", kPolicy);
  const auto err = root_.path() / "second.err";
  auto second = start({{"KELVO_AGENT_STATE_PATH", (other / "identity.json").string()},
                       {"KELVO_AGENT_JOURNAL_PATH", (other / "journal.json").string()},
                       {"KELVO_CONTRIBUTION_POLICY_PATH", (other / "policy.json").string()}},
                      err);
  EXPECT_EQ(second->wait(15s), 1) << second->transcript();
  EXPECT_NE(kelvo_test::slurp(err).find("another daemon already answers on the control socket " +
                                        socket().string()),
            std::string::npos)
      << kelvo_test::slurp(err);
  struct stat still {};
  ASSERT_EQ(::lstat(socket().c_str(), &still), 0);
  EXPECT_EQ(still.st_ino, made.st_ino);
  EXPECT_EQ(ask("status").first.at("status"), "ok");

  // Another listener now at the path, as one started after this daemon lost its file.
  fs::remove(socket());
  {
    kelvo_test::SilentSocket successor(socket());
    struct stat theirs {};
    ASSERT_EQ(::lstat(socket().c_str(), &theirs), 0);
    stop(*first);
    struct stat after {};
    ASSERT_EQ(::lstat(socket().c_str(), &after), 0) << "the stop removed another's socket";
    EXPECT_EQ(after.st_ino, theirs.st_ino);
  }
}

// A listener whose backlog is full at the path: the start is refused at once, naming the path,
// and leaves that listener's socket in place.
TEST_F(ControlPoolsDaemon, AFullBacklogAtThePathIsRefusedAtOnce) {
  kelvo_test::SilentSocket hung(socket(), 0);
  // One connection fills a backlog of 0; the next one finds it full.
  std::vector<kelvo_support::UniqueFd> waiting;
  for (int i = 0; i < 2; ++i) {
    kelvo_support::UniqueFd client(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket().c_str());
    (void)::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting.push_back(std::move(client));
  }
  const auto err = root_.path() / "daemon.err";
  const auto began = Clock::now();
  auto agent = start({}, err);
  const int status = agent->wait(10s);
  if (status < 0) {
    agent->signal(SIGTERM);
    EXPECT_GE(agent->wait(10s), 0) << "the stop was not heard";
  }
  EXPECT_EQ(status, 1) << agent->transcript();
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_NE(kelvo_test::slurp(err).find(socket().string()), std::string::npos)
      << kelvo_test::slurp(err);
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket())));
}

}  // namespace
