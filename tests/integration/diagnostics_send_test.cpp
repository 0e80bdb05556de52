// Review and send through the real executable: `diagnostics show` prints the staged bytes with
// their digest, `diagnostics send` uploads exactly those bytes to a diagnostics origin, and every
// refusal keeps its code.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/diagnostics/scanner.hpp"
#include "owner_node_fixture.hpp"
#include "support/fixture.hpp"
#include "support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_agent_core::diagnostics::sha256_hex;
using kelvo_test::Node;
using kelvo_test::RunningProcess;
using kelvo_test::slurp;
using kelvo_test::write_policy;

bool until_sent_event(RunningProcess& agent, std::string_view name,
                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = agent.next_line(left);
    if (!line) return false;
    auto value = json::parse(*line);
    if (!value.is_object()) continue;
    const auto* event = value.as_object().if_contains("event");
    if (event != nullptr && event->is_string() && event->as_string() == name) return true;
  }
}

// The origin script on a free port; its uploads land in `dir`.
struct Origin {
  std::unique_ptr<RunningProcess> process;
  int port = 0;
  Origin(const fs::path& dir, std::string_view answer) {
    const std::string script = kelvo_test::fixture_path("diagnostics_origin/diagnostics_origin.py");
    process = std::make_unique<RunningProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"/usr/bin/python3", script, "--dir", dir.string(), "--answer",
                                 std::string(answer)},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    const auto line = process->next_line(20s);
    if (!line) throw std::runtime_error("the origin did not start");
    port = static_cast<int>(json::parse(*line).at("port").as_int64());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Puts `node` under the "ask" policy; its environment with the daemon sending to `origin`.
std::map<std::string, std::string> sending_env(Node& node, const Origin& origin) {
  write_policy(node, "ask");
  auto values = node.env();
  values["KELVO_DIAGNOSTICS_ORIGIN"] = origin.url();
  values["KELVO_DIAGNOSTICS_ALLOW_INSECURE_LOOPBACK"] = "1";
  return values;
}

// A node under the "ask" policy whose daemon sends to an origin answering with `answer`, over
// plaintext on loopback. Its parts bind by name: auto& [node, home, uploads, origin, env, daemon].
struct DaemonBesideAnOrigin {
  Node node;
  fs::path home = node.state_dir / "diagnostics";
  fs::path uploads = node.root.path() / "uploads";
  Origin origin;
  std::map<std::string, std::string> env;
  RunningProcess daemon;

  explicit DaemonBesideAnOrigin(std::string_view answer)
      : origin(uploads, answer),
        env(sending_env(node, origin)),
        daemon(kelvo_test::owner_node::kAgent, {kelvo_test::owner_node::kAgent.string(), "run"},
               env) {}
};

std::string code_of(const std::string& out) {
  const auto answer = json::parse(out);
  const auto* code = answer.as_object().if_contains("code");
  return code == nullptr ? std::string(answer.at("status").as_string())
                         : std::string(code->as_string());
}

TEST(DiagnosticsSend, ShowPrintsTheStagedBytesAndSendUploadsExactlyThose) {
  DaemonBesideAnOrigin bed("receipt");
  auto& [node, home, uploads, origin, env, daemon] = bed;
  ASSERT_TRUE(until_sent_event(daemon, "started", 30s)) << daemon.transcript();

  // Nothing staged yet: the send refuses before it asks for a digest.
  auto early = node.agent({"diagnostics", "send", std::string(64, '0')}, env);
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(code_of(early.out), "diagnostics_nothing_pending") << early.out;

  auto shown = node.agent({"diagnostics", "show"}, env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto digest = sha256_hex(shown.out);
  EXPECT_EQ(shown.err, "sha256 " + digest + " \xc2\xb7 " + std::to_string(shown.out.size()) +
                           " bytes \xc2\xb7 frozen true\n");
  EXPECT_EQ(slurp(home / "report.json"), shown.out);
  const auto report = json::parse(shown.out);
  EXPECT_EQ(report.at("daemon").at("diagnosticsMode"), "ask");
  EXPECT_EQ(report.at("leavesTheMachine").as_array().size(), 15U);
  // The daemon's own events reach the report only through the redacted ring.
  EXPECT_FALSE(report.at("recentReceipts").as_array().empty());
  // No identifier, credential, hub address or path of this machine is in the staged bytes.
  for (const std::string& secret :
       {std::string("11111111-2222-4333-8444-555555555555"),
        kelvo_test::owner_node::credential_text(), std::string("kelvo_device_v1_"),
        std::string("kelvo-join-v1."), node.hub.base_url(), std::string("127.0.0.1"),
        node.root.path().string(), std::string("BEGIN")}) {
    EXPECT_EQ(shown.out.find(secret), std::string::npos) << secret;
  }

  struct Refusal {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string code;
  };
  auto without_origin = env;
  without_origin.erase("KELVO_DIAGNOSTICS_ORIGIN");
  const std::vector<Refusal> refusals = {
      {{"diagnostics", "send", "sha256:" + digest}, {}, "diagnostics_confirmation_mismatch"},
      {{"diagnostics", "send", std::string(digest.size(), 'A')}, {}, "diagnostics_confirmation_mismatch"},
  };
  for (const auto& refusal : refusals) {
    auto sent = node.agent(refusal.words, env);
    EXPECT_EQ(sent.status, 1) << sent.out;
    EXPECT_EQ(code_of(sent.out), refusal.code) << sent.out;
    EXPECT_NE(sent.err.find("the daemon refused the send"), std::string::npos) << sent.err;
  }
  auto usage = node.agent({"diagnostics", "send"}, env);
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "Error: \"usage: lumaveste-agent diagnostics send <sha256 of the bytes show printed>\"\n");

  auto sent = node.agent({"diagnostics", "send", digest}, env);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const auto answer = json::parse(sent.out);
  EXPECT_EQ(answer.at("sent"), true);
  EXPECT_EQ(answer.at("transport"), "loopback-plaintext");
  EXPECT_EQ(answer.at("sha256"), digest.c_str());
  EXPECT_EQ(slurp(uploads / "received-1.json"), shown.out);
  EXPECT_EQ(slurp(uploads / "received-1.json.type"), "application/json");
  const std::string id(answer.at("reportId").as_string());
  EXPECT_EQ(slurp(home / "sent" / (id + ".json")), shown.out);
  EXPECT_FALSE(fs::exists(home / "report.json"));
  const auto ledger = json::parse(slurp(home / "ledger.json"));
  EXPECT_EQ(ledger.at("sent").at(0).at("reportId"), id.c_str());

  // The same digest again: the bytes have left the stage.
  auto again = node.agent({"diagnostics", "send", digest}, env);
  EXPECT_EQ(code_of(again.out), "diagnostics_nothing_pending");

  auto status = node.agent({"diagnostics", "status"}, env);
  EXPECT_EQ(json::parse(status.out).at("diagnosticsReporting").at("lastSent").at("reportId"),
            id.c_str());

  auto discarded = node.agent({"diagnostics", "discard", "--include-sent"}, env);
  ASSERT_EQ(discarded.status, 0) << discarded.err;
  const auto dropped = json::parse(discarded.out);
  EXPECT_EQ(dropped.at("discarded"), true);
  EXPECT_EQ(dropped.at("sentRemoved"), 1);
  EXPECT_FALSE(fs::exists(home / "ledger.json"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
}

// One upload at a time in the whole daemon: while the origin holds the first, a second send of
// the same staged bytes is refused at once, and the first still completes.
TEST(DiagnosticsSend, ASecondSendWhileOneIsInFlightIsBusy) {
  DaemonBesideAnOrigin bed("hold");
  auto& [node, home, uploads, origin, env, daemon] = bed;
  ASSERT_TRUE(until_sent_event(daemon, "started", 30s)) << daemon.transcript();
  auto shown = node.agent({"diagnostics", "show"}, env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto digest = sha256_hex(shown.out);

  std::vector<std::string> words{kelvo_test::owner_node::kAgent.string(), "diagnostics", "send",
                                 digest};
  RunningProcess first(kelvo_test::owner_node::kAgent, words, env);
  const auto held = origin.process->next_line(20s);
  ASSERT_TRUE(held.has_value()) << first.transcript();
  EXPECT_EQ(json::parse(*held).at("held"), 1);

  auto second = node.agent({"diagnostics", "send", digest}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(code_of(second.out), "diagnostics_busy") << second.out;
  EXPECT_FALSE(json::parse(second.out).as_object().contains("cause")) << second.out;

  std::ofstream(uploads / "release") << "";
  std::string out;
  while (auto line = first.next_line(20s)) out += *line;
  ASSERT_EQ(first.wait(20s), 0) << out;
  EXPECT_EQ(json::parse(out).at("sent"), true);
  // Only the held upload reached the origin.
  EXPECT_EQ(slurp(uploads / "received-1.json"), shown.out);
  EXPECT_FALSE(fs::exists(uploads / "received-2.json"));
  // The flag is down again: the next send is judged on its own merits.
  auto after = node.agent({"diagnostics", "send", digest}, env);
  EXPECT_EQ(code_of(after.out), "diagnostics_nothing_pending") << after.out;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
}

// Bytes the process has read through read calls so far ("rchar" of /proc/<pid>/io).
std::uint64_t bytes_read_by(pid_t pid) {
  std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/io"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no rchar for the daemon");
}

// A sparse staged report of 8 GiB found at the start: the daemon binds its gateway as it would
// without one and tells the report by its size; a send goes through the checks in their order to
// the size refusal, and none of it reads the report.
TEST(DiagnosticsSend, AHugeStagedReportIsToldAndRefusedByItsSizeUnread) {
  Node node;
  const fs::path home = node.state_dir / "diagnostics";
  const fs::path uploads = node.root.path() / "uploads";
  Origin origin(uploads, "receipt");
  const auto env = sending_env(node, origin);
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true,"diagnostics":"ask"})";
  constexpr std::uint64_t kHuge = std::uint64_t{8} << 30;
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(home / "report.json").close();
  fs::permissions(home / "report.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::resize_file(home / "report.json", kHuge);

  RunningProcess daemon(kelvo_test::owner_node::kAgent,
                        {kelvo_test::owner_node::kAgent.string(), "run"}, env);
  ASSERT_TRUE(until_sent_event(daemon, "app-gateway-bound", 60s)) << daemon.transcript();
  EXPECT_TRUE(fs::exists(node.run_dir / "app-gateway.json"));

  const auto status = node.agent({"diagnostics", "status"}, env);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(json::parse(status.out).at("diagnosticsReporting").at("frozen"),
            json::parse(R"({"generatedAt":null,"sha256":null,"sizeBytes":8589934592})"))
      << status.out;

  // No digest of an unread report exists: a confirmation that is no digest matches nothing, and
  // any digest goes on to the size refusal.
  const std::pair<std::string, std::string> steps[] = {
      {std::string(64, 'A'), "diagnostics_confirmation_mismatch"},
      {std::string(64, '0'), "diagnostics_report_oversized"},
  };
  for (const auto& [confirmation, code] : steps) {
    auto sent = node.agent({"diagnostics", "send", confirmation}, env);
    EXPECT_EQ(sent.status, 1) << sent.out;
    EXPECT_EQ(code_of(sent.out), code) << sent.out;
  }
  EXPECT_TRUE(until_sent_event(daemon, "diagnostics-send-refused", 10s)) << daemon.transcript();
  EXPECT_FALSE(fs::exists(uploads / "received-1.json"));
  EXPECT_EQ(fs::file_size(home / "report.json"), kHuge);
  // The start, the first cycle, the status and both sends together read far less than the report.
  EXPECT_LT(bytes_read_by(daemon.pid()), kHuge / 8);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
}

TEST(DiagnosticsSend, WithoutAnOriginOrWithDiagnosticsOffNothingLeaves) {
  Node node;
  write_policy(node, "ask");
  const auto env = node.env();
  RunningProcess daemon(kelvo_test::owner_node::kAgent,
                        {kelvo_test::owner_node::kAgent.string(), "run"}, env);
  ASSERT_TRUE(until_sent_event(daemon, "started", 30s)) << daemon.transcript();
  auto shown = node.agent({"diagnostics", "show"}, env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto digest = sha256_hex(shown.out);
  auto unconfigured = node.agent({"diagnostics", "send", digest}, env);
  EXPECT_EQ(code_of(unconfigured.out), "diagnostics_origin_unconfigured") << unconfigured.out;
  EXPECT_EQ(slurp(node.state_dir / "diagnostics" / "report.json"), shown.out);

  // Diagnostics off: the report still shows, nothing is staged and nothing can be sent.
  write_policy(node, "off");
  auto off = node.agent({"diagnostics", "show"}, env);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(off.err.ends_with(" bytes \xc2\xb7 frozen false\n")) << off.err;
  EXPECT_EQ(json::parse(off.out).at("daemon").at("diagnosticsMode"), "off");
  auto refused = node.agent({"diagnostics", "send", digest}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(code_of(refused.out), "diagnostics_off");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
}

}  // namespace
