// `diagnostics` and `support-bundle` through the real executable: the bare report from local
// files, the bundle's refusals and its private file, and the sub-verbs' relay to the daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_agent::identity::CredentialState;
using kelvo_test::Node;
using kelvo_test::slurp;

void private_copy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

TEST(DiagnosticsCommand, BareReportSummarisesIdentityAndWorkFromLocalFiles) {
  Node node;
  const auto journal = node.state_dir / "journal.json";
  private_copy(kelvo_test::fixture_path("journal/wasm_ready_to_submit.json"), journal);

  auto bare = node.agent({"diagnostics"}, {}, false);
  ASSERT_EQ(bare.status, 0) << bare.err;
  auto report = json::parse(bare.out);
  EXPECT_EQ(report.at("identity"), json::parse(R"({"status":"not-configured"})"));
  EXPECT_EQ(report.at("work"), json::parse(R"({"status":"not-configured"})"));
  EXPECT_EQ(report.at("architecture"), "x86_64");
  EXPECT_EQ(report.at("sourceSha").as_string().size(), 40U);

  auto enrolled = node.agent({"diagnostics"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  report = json::parse(enrolled.out);
  EXPECT_EQ(json::serialize(report.at("identity")),
            R"({"credentialExpiresAt":"2099-01-01T00:00:00Z","credentialState":"active",)"
            R"("nodeId":"11111111-2222-4333-8444-555555555555",)"
            R"("organizationId":"22222222-3333-4444-8555-666666666666",)"
            R"("poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
            R"("schemaVersion":"kelvo.agent-identity/1","status":"enrolled-state-present"})");
  const auto& work = report.at("work");
  EXPECT_EQ(work.at("status"), "pending");
  EXPECT_EQ(work.at("phase"), "wasm-ready-to-submit");
  EXPECT_EQ(work.at("nodeId"), "11111111-2222-4333-8444-555555555555");
  EXPECT_TRUE(work.at("assignmentId").is_string());
  EXPECT_EQ(work.at("leaseExpiresAt").as_array().size(), 9U);
  EXPECT_EQ(enrolled.out.find(kelvo_test::owner_node::credential_text()), std::string::npos);

  auto missing = node.agent({"diagnostics"},
                            {{"KELVO_AGENT_STATE_PATH", (node.root.path() / "none.json").string()},
                             {"KELVO_AGENT_JOURNAL_PATH", (node.root.path() / "none").string()}});
  report = json::parse(missing.out);
  EXPECT_EQ(report.at("identity").at("status"), "unreadable");
  EXPECT_EQ(report.at("work").at("status"), "none");

  Node rotated(CredentialState::PendingActivation);
  report = json::parse(rotated.agent({"diagnostics"}).out);
  EXPECT_EQ(report.at("identity").at("credentialState"), "pending_activation");
}

TEST(SupportBundleCommand, RefusalsThenOnePrivateFileWithoutSecrets) {
  Node node;
  private_copy(kelvo_test::fixture_path("journal/ready_to_submit.json"),
               node.state_dir / "journal.json");
  const auto out_dir = node.root.path() / "out";
  fs::create_directory(out_dir);
  fs::permissions(out_dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto target = (out_dir / "bundle.json").string();
  const std::map<std::string, std::string> allowed{{"KELVO_SUPPORT_BUNDLE_PATH", target},
                                                   {"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", target},
                                                   {"KELVO_ALLOW_SUPPORT_BUNDLE", "1"}};
  struct Refusal {
    std::string name;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"no path", {}, "required environment variable is absent: KELVO_SUPPORT_BUNDLE_PATH"},
      {"no confirmation",
       {{"KELVO_SUPPORT_BUNDLE_PATH", target}},
       "required environment variable is absent: KELVO_SUPPORT_BUNDLE_CONFIRM_PATH"},
      {"not allowed",
       {{"KELVO_SUPPORT_BUNDLE_PATH", target}, {"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", target}},
       "support bundle requires KELVO_ALLOW_SUPPORT_BUNDLE=1"},
      {"relative",
       {{"KELVO_SUPPORT_BUNDLE_PATH", "out/b.json"},
        {"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", "out/b.json"},
        {"KELVO_ALLOW_SUPPORT_BUNDLE", "1"}},
       "support bundle output path must be absolute"},
      {"confirmation differs",
       {{"KELVO_SUPPORT_BUNDLE_PATH", target},
        {"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", target + "/"},
        {"KELVO_ALLOW_SUPPORT_BUNDLE", "1"}},
       "support bundle output confirmation does not match the exact path"},
      {"root",
       {{"KELVO_SUPPORT_BUNDLE_PATH", "/"},
        {"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", "/"},
        {"KELVO_ALLOW_SUPPORT_BUNDLE", "1"}},
       "support bundle requires an explicit parent directory"},
  };
  for (const auto& refusal : refusals) {
    auto refused = node.agent({"support-bundle"}, refusal.env);
    EXPECT_EQ(refused.status, 1) << refusal.name;
    EXPECT_EQ(refused.err, "Error: \"" + refusal.message + "\"\n") << refusal.name;
    EXPECT_FALSE(fs::exists(target)) << refusal.name;
  }
  for (const auto mode : {fs::perms(0750), fs::perms(0701)}) {
    fs::permissions(out_dir, mode, fs::perm_options::replace);
    auto shared = node.agent({"support-bundle"}, allowed);
    EXPECT_EQ(shared.err,
              "Error: \"support bundle directory must be a private real directory\"\n");
  }
  fs::permissions(out_dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto linked = (node.root.path() / "linked").string();
  fs::create_directory_symlink(out_dir, linked);
  auto through_link = node.agent({"support-bundle"},
                                 {{"KELVO_SUPPORT_BUNDLE_PATH", linked + "/b.json"},
                                  {"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", linked + "/b.json"},
                                  {"KELVO_ALLOW_SUPPORT_BUNDLE", "1"}});
  EXPECT_EQ(through_link.err,
            "Error: \"support bundle directory must be a private real directory\"\n");
  EXPECT_FALSE(fs::exists(target));

  auto made = node.agent({"support-bundle"}, allowed);
  ASSERT_EQ(made.status, 0) << made.err;
  const auto answer = json::parse(made.out).as_object();
  const auto bytes = slurp(target);
  EXPECT_EQ(answer.at("sizeBytes"), bytes.size());
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(answer.at("sha256"), kelvo_support::sha256_digest_text(digest).c_str());
  EXPECT_EQ(answer.at("status"), "support-bundle-created");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const auto bundle = json::parse(bytes);
  EXPECT_EQ(bundle.at("collectionBoundary").at("containsTenantOrWorkIdentifiers"), true);
  EXPECT_EQ(bundle.at("configurationPresence").at("controlPlaneUrl"), true);
  EXPECT_EQ(bundle.at("configurationPresence").at("updateTrustedRoot"), false);
  EXPECT_TRUE(bytes.starts_with("{\n  \"collectionBoundary\": {\n"));
  EXPECT_TRUE(bytes.ends_with("}\n"));

  // Nothing that opens the node, names its hub or its files.
  const auto credential = kelvo_test::owner_node::credential_text();
  for (const std::string& secret :
       {credential, std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix),
        credential.substr(credential.rfind('.') + 1), node.hub.base_url(),
        node.state_dir.string(), node.root.path().string()}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }

  // An existing file is never replaced.
  auto again = node.agent({"support-bundle"}, allowed);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: \"File exists\"\n");
  EXPECT_EQ(slurp(target), bytes);
}

TEST(DiagnosticsCommand, SubVerbsRelayToTheDaemonAndRefuseBadWords) {
  Node node;
  struct Usage {
    std::vector<std::string> words;
    std::string message;
  };
  const std::string general =
      "usage: lumaveste-agent diagnostics status|show|send <sha256>|discard [--include-sent]";
  const std::vector<Usage> usages = {
      {{"diagnostics", "upload"}, general},
      {{"diagnostics", ""}, general},
      {{"diagnostics", "send"},
       "usage: lumaveste-agent diagnostics send <sha256 of the bytes show printed>"},
      {{"diagnostics", "show"},
       "the daemon control socket is unreachable: No such file or directory (os error 2) (at " +
           node.socket_path.string() +
           "; start the daemon with `lumaveste-agent run`, or set "
           "KELVO_AGENT_CONTROL_SOCKET_PATH to the socket it serves)"},
  };
  for (const auto& usage : usages) {
    auto refused = node.agent(usage.words);
    EXPECT_EQ(refused.status, 1) << usage.words.back();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: \"" + usage.message + "\"\n") << usage.words.back();
  }

  kelvo_test::RunningProcess daemon(kelvo_test::owner_node::kAgent,
                        {kelvo_test::owner_node::kAgent.string(), "run"}, node.env());
  kelvo_test::wait_for_file(node.socket_path, 20s);
  // The socket appears as it is bound; the first answer may wait for the server to listen.
  kelvo_test::Finished status;
  for (int attempt = 0; attempt < 50; ++attempt) {
    status = node.agent({"diagnostics", "status"});
    if (status.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status.status, 0) << status.err;
  const auto record = json::parse(status.out).as_object();
  EXPECT_EQ(record.at("schemaVersion"), "kelvo.agent-diagnostics-cli/1");
  EXPECT_TRUE(record.contains("diagnosticsReporting"));

  // An incident holding an address fails the scan: the refusal is printed, and the command fails.
  const auto home = node.state_dir / "diagnostics";
  fs::create_directories(home);
  std::ofstream(home / "incidents.json")
      << R"({"dropped":0,"incidents":[{"kind":"owner@example"}],"schemaVersion":"x"})";
  auto show = node.agent({"diagnostics", "show"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(json::parse(show.out).at("code"), "diagnostics_report_rejected_by_scan") << show.out;
  EXPECT_EQ(json::parse(show.out).at("cause"), "forbidden-substring") << show.out;
  EXPECT_EQ(show.err, "Error: \"the daemon refused to build a report\"\n");
  auto send = node.agent({"diagnostics", "send", "sha256:ab"});
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.err, "Error: \"the daemon refused the send\"\n");
  auto discard = node.agent({"diagnostics", "discard", "--other"});
  EXPECT_EQ(discard.status, 0) << discard.err;
  EXPECT_TRUE(json::parse(discard.out).is_object());
}

// The daemon's own answer to one control verb, and how long it took.
std::pair<std::expected<json::object, std::string>, std::chrono::steady_clock::duration> ask(
    const Node& node, std::string_view verb) {
  const auto asked = std::chrono::steady_clock::now();
  auto answer = kelvo_agent::control_client::request(
      node.socket_path, json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}},
      5s, 1 << 20);
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!answer) return {std::unexpected(answer.error().message()), took};
  return {answer->as_object(), took};
}

// A FIFO at the staged report's name, there before the start and put back while the daemon runs,
// holds nothing: the status answers at once, a send refuses by naming the file, and SIGTERM ends
// the run within its drain. The path report of the helpers lists the name among those touched.
TEST(DiagnosticsCommand, AFifoAtTheStagedReportNeverHoldsTheDaemon) {
  Node node;
  write_policy(node, "ask");
  const auto home = node.state_dir / "diagnostics";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  const auto report = home / "report.json";
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  const kelvo_test::TempDir paths;
  auto values = node.env();
  values["KELVO_FILE_PATH_REPORT"] = paths.path().string();
  kelvo_test::RunningProcess daemon(kelvo_test::owner_node::kAgent,
                                    {kelvo_test::owner_node::kAgent.string(), "run"}, values);
  kelvo_test::wait_for_file(node.socket_path, 20s);
  // The socket answers as soon as it is bound, while the start-up still runs: the diagnostics
  // view is null until the start-up has looked at the collection's files and published it.
  const auto published = [&] {
    const auto answer = ask(node, "status").first;
    return answer && answer->at("diagnosticsReporting").is_object();
  };
  for (int attempt = 0; attempt < 200 && !published(); ++attempt) {
    std::this_thread::sleep_for(100ms);
  }

  for (const char* when : {"there before the start", "put back at run time"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) != "there before the start") {
      fs::remove(report);
      ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    }
    const auto [answer, took] = ask(node, "status");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_LT(took, 1s);
    // The stored view lags the files by up to a cycle; at the start it saw the FIFO.
    if (std::string_view(when) == "there before the start") {
      EXPECT_EQ(answer->at("diagnosticsReporting").at("frozen"), nullptr);
    }
    auto send = node.agent({"diagnostics", "send", std::string(64, 'a')});
    EXPECT_EQ(send.status, 1) << send.err;
    const auto refusal = json::parse(send.out).as_object();
    EXPECT_EQ(refusal.at("code"), "diagnostics_nothing_pending") << send.out;
    EXPECT_EQ(refusal.at("cause"), "report.json: the file is not a regular file") << send.out;
    // Showing stages a fresh report over the FIFO.
    auto show = node.agent({"diagnostics", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    struct stat staged {};
    ASSERT_EQ(::lstat(report.c_str(), &staged), 0);
    EXPECT_TRUE(S_ISREG(staged.st_mode));
  }

  fs::remove(report);
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  const auto stopping = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);

  std::set<std::string> touched;
  for (const auto& entry : fs::directory_iterator(paths.path())) {
    std::istringstream lines(slurp(entry.path()));
    for (std::string line; std::getline(lines, line);) touched.insert(line);
  }
  EXPECT_TRUE(touched.contains(report.string())) << touched.size() << " paths recorded";
  EXPECT_TRUE(touched.contains(node.policy_path.string()));
}

}  // namespace
