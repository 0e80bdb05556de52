// `readiness` through the real executable against a real `run` daemon and the fake hub over TLS:
// the record and its exit status for an answering pool, a stalled read, refusals, and a daemon
// that is not there.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "owner_node_fixture.hpp"
#include "support/silent_socket.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

using kelvo_test::Node;
using kelvo_test::owner_node::kAgent;

constexpr std::string_view kAvailability =
    R"({"schemaVersion":"kelvo.contracts/1","at":"2026-01-01T00:00:00Z","light":"green",)"
    R"("nodes":{"fresh":1,"eligible":1,"total":3},"categories":{"ai":{"ready":1}}})";
constexpr std::string_view kModels =
    R"({"schemaVersion":"kelvo.contracts/1","poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
    R"("generatedAt":"2026-01-01T00:00:00Z","candidateCount":2,"fitBasis":"declared",)"
    R"("trustBasis":"hub-listed","notInstalled":[{},{}],"models":[)"
    R"({"kind":"chat","name":"tiny","digest":"sha256:aa","sizeBytes":10,)"
    R"("fit":{"verdict":"fits"},"availability":{"state":"serving"}},{"kind":"embed","name":"e"}]})";

// Reads the daemon's lines until the event, or gives up at the limit.
bool until_readiness_event(RunningProcess& agent, std::string_view name,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = agent.next_line(left);
    if (!line) return false;
    auto value = json::parse(*line);
    if (value.is_object() && value.as_object().contains("event") &&
        value.as_object().at("event").as_string() == name) {
      return true;
    }
  }
}

// A loaded machine can make even a healthy read overrun its 4 s; asks again a few times until
// the named read has answered.
kelvo_test::Finished readiness_once_answered(const Node& node, std::vector<std::string> arguments,
                                             std::string_view read) {
  kelvo_test::Finished done;
  for (int attempt = 0; attempt < 3; ++attempt) {
    done = node.readiness(arguments);
    boost::system::error_code error;
    const auto record = json::parse(done.out, error);
    if (error || !record.is_object() || !record.at("pool").is_object()) return done;
    if (record.at("pool").at(read).at("read") == "answered") return done;
  }
  return done;
}

// A daemon stand-in that takes one connection, reads its request line and writes `answer`.
class OneAnswerSocket {
 public:
  OneAnswerSocket(const fs::path& path, std::string answer) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
    server_ = std::thread([this, answer = std::move(answer) + "\n"] {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char byte = 0;
      while (::read(client, &byte, 1) == 1 && byte != '\n') {
      }
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  OneAnswerSocket(const OneAnswerSocket&) = delete;
  OneAnswerSocket& operator=(const OneAnswerSocket&) = delete;
  ~OneAnswerSocket() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread server_;
};

std::vector<std::string> codes_of(const json::value& record) {
  std::vector<std::string> codes;
  for (const auto& found : record.at("findings").as_array()) {
    codes.emplace_back(found.at("code").as_string());
  }
  return codes;
}

TEST(ReadinessCommand, DaemonFoldsTheHubReadsIntoTheRecordAndTheExitStatus) {
  Node node;
  node.answer("/v1/agent/pool-availability", 200, kAvailability);
  node.answer("/v1/agent/consume/models", 200, kModels);
  auto agent = node.start();
  ASSERT_TRUE(until_readiness_event(*agent, "eligibility", 30s)) << agent->transcript();

  // An answering pool. The daemon serves no LAN plane, so sharing-off is its one finding; it is
  // only attention while the pool can answer, and only "ready" exits 0.
  auto answered = readiness_once_answered(node, {}, "availability");
  ASSERT_EQ(answered.status, 2) << answered.out << answered.err;
  ASSERT_TRUE(answered.out.ends_with("}\n"));
  EXPECT_EQ(answered.out.find('\n'), answered.out.size() - 1);
  auto record = json::parse(answered.out);
  EXPECT_EQ(record.at("schemaVersion"), "kelvo.readiness/1");
  EXPECT_EQ(record.at("verdict"), "attention") << answered.out;
  EXPECT_EQ(record.at("headline"), "Your pool can answer now — 1 machine live, 1 model ready.");
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"lan_disabled"}) << answered.out;
  EXPECT_EQ(record.at("device").at("policyStatus"), "loaded");
  EXPECT_EQ(record.at("device").at("nodeId"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(record.at("pool").at("models").at("notInstalledCount"), 2);
  EXPECT_EQ(record.at("pool").at("models").at("count"), 1);
  EXPECT_EQ(record.at("device").at("eligibility"), "eligible");

  auto human = node.readiness({"--human"});
  for (int attempt = 0; attempt < 2 && human.out.find("light green") == std::string::npos; ++attempt) {
    human = node.readiness({"--human"});
  }
  EXPECT_EQ(human.status, 2);
  EXPECT_EQ(human.out,
            "attention · answers: yes\n"
            "Your pool can answer now — 1 machine live, 1 model ready.\n"
            "[attention] lan_disabled — Sharing models and files with your other computers here is "
            "off on this machine, so it cannot serve models to them. → open consent\n"
            "pool: nodes 1 fresh / 1 eligible / 3 total · models 1 ready / 1 · light green\n");

  // A stalled availability read is cut at its own 4 s; the model read keeps its answer.
  node.answer("/v1/agent/pool-availability", 200, kAvailability, {}, "headers");
  const auto started = std::chrono::steady_clock::now();
  auto stalled = readiness_once_answered(node, {}, "models");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stalled.status, 2) << stalled.err;
  EXPECT_GE(took, 4s);
  // Well before the route's own 30 s, even with a retry on a loaded machine.
  EXPECT_LT(took, 25s);
  record = json::parse(stalled.out);
  EXPECT_EQ(record.at("verdict"), "not-ready");
  ASSERT_FALSE(record.at("findings").as_array().empty());
  const auto& unreachable = record.at("findings").at(0);
  EXPECT_EQ(unreachable.at("code"), "hub_unreachable");
  EXPECT_EQ(unreachable.at("details").at("cause"), "no answer within 4 s");
  EXPECT_EQ(record.at("pool").at("models").at("read"), "answered");
  EXPECT_EQ(record.at("pool").at("availability").at("cause"), "no answer within 4 s");

  struct Refusal {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code;
    json::value retry_after;
  };
  const std::vector<Refusal> refusals = {
      {401, R"({"code":"device_authentication_failed"})", {}, "credential_expired", nullptr},
      {429, R"({"code":"rate_limited"})", {{"Retry-After", "7"}}, "hub_not_ready", 7},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.code);
    node.answer("/v1/agent/pool-availability", refusal.status, refusal.body, refusal.headers);
    auto refused = node.readiness();
    EXPECT_EQ(refused.status, 2);
    record = json::parse(refused.out);
    ASSERT_FALSE(record.at("findings").as_array().empty()) << refused.out;
    const auto& first = record.at("findings").at(0);
    EXPECT_EQ(first.at("code"), refusal.code.c_str()) << refused.out;
    EXPECT_EQ(record.at("headline"), first.at("sentence"));
    if (!refusal.retry_after.is_null()) {
      EXPECT_EQ(first.at("details").at("retryAfterSeconds"), refusal.retry_after);
      EXPECT_EQ(first.at("details").at("status"), 429);
    }
  }

  // A daemon that is gone: the command's own record, exit 2, nothing on standard error.
  agent.reset();
  for (const bool as_human : {false, true}) {
    auto gone = node.readiness(as_human ? std::vector<std::string>{"--human"}
                                        : std::vector<std::string>{});
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.err, "");
    const std::string sentence =
        "Start Lumaveste: the daemon is not running on this machine, or this machine has not "
        "joined a pool.";
    if (as_human) {
      EXPECT_EQ(gone.out, "not-ready · answers: no\n" + sentence +
                              "\n[blocking] daemon_unreachable — " + sentence + "\n");
    } else {
      record = json::parse(gone.out);
      EXPECT_EQ(codes_of(record), std::vector<std::string>{"daemon_unreachable"});
      EXPECT_EQ(record.at("findings").at(0).at("details").at("socketPath"),
                node.socket_path.c_str());
      // The connection error alone, as the system words it with its number.
      const std::string cause(record.at("findings").at(0).at("details").at("cause").as_string());
      EXPECT_TRUE(cause == "No such file or directory (os error 2)" ||
                  cause == "Connection refused (os error 111)")
          << cause;
      EXPECT_TRUE(record.at("device").is_null());
    }
  }

  // A daemon that takes the connection and never answers has failed the read: exit 1 with the
  // client's sentence once the 10 s limit is spent, not a not-ready record.
  {
    std::error_code ignored;
    fs::remove(node.socket_path, ignored);
    const kelvo_test::SilentSocket silent(node.socket_path);
    const auto asked = std::chrono::steady_clock::now();
    auto silent_answer = node.readiness({"--human"});
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(silent_answer.status, 1) << silent_answer.out;
    EXPECT_EQ(silent_answer.out, "");
    EXPECT_EQ(silent_answer.err, "Error: \"the daemon did not answer within 10 s\"\n");
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 15s);
  }

  // An answer that says ok and carries no record has no "ready" verdict: null is printed, in
  // human form only its verdict line, and the exit status says not ready.
  struct Bare {
    std::string answer;
    bool human;
    std::string printed;
  };
  const std::string bare_ok = R"({"schemaVersion":"kelvo.agent-control/1","status":"ok")";
  for (const Bare& c : std::vector<Bare>{{bare_ok + "}", false, "null\n"},
                                         {bare_ok + R"(,"readiness":null})", false, "null\n"},
                                         {bare_ok + "}", true, "? · answers: no\n"}}) {
    SCOPED_TRACE(c.answer + (c.human ? " --human" : ""));
    std::error_code ignored;
    fs::remove(node.socket_path, ignored);
    OneAnswerSocket daemon(node.socket_path, c.answer);
    auto bare =
        node.readiness(c.human ? std::vector<std::string>{"--human"} : std::vector<std::string>{});
    EXPECT_EQ(bare.status, 2) << bare.err;
    EXPECT_EQ(bare.out, c.printed);
    EXPECT_EQ(bare.err, "");
  }

  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"--human", "--human"}, {"--HUMAN"}, {""}, {"--human", "x"}}) {
    auto refused = node.readiness(wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: \"usage: lumaveste-agent readiness [--human]\"\n");
  }
}

}  // namespace
