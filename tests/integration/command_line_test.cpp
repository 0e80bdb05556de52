// Runs the built lumaveste-agent executable as a newcomer would, with a controlled environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/agent_path.hpp"
#include "support/canned_daemon.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;

using kelvo_test::Finished;

// Starts `program` with exactly `env`; argv[0] is the program's path unless `argv0` names one.
Finished run(const fs::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& env, std::string argv0 = {}) {
  std::vector<std::string> words{argv0.empty() ? program.string() : argv0};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return kelvo_test::run_process(program, std::move(words), env);
}

using kelvo_test::kAgent;

// Nothing of the test runner's own environment reaches the agent.
std::map<std::string, std::string> bare_env() { return {}; }

TEST(CommandLine, NoArgumentPrintsTheStatusRecord) {
  const Finished result = run(kAgent, {}, bare_env());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with(R"({"agentVersion":"0.1.49","commissioned":false,)"))
      << result.out;
  EXPECT_NE(result.out.find(R"("platformCredentialCustody":"linux-custody-not-configured")"),
            std::string::npos);
  EXPECT_TRUE(
      result.out.ends_with(R"("state":{"state":"not-configured"},"workJournalPresent":null})"
                           "\n"))
      << result.out;
  // Arguments after `status` change nothing: the same record, and no file is touched.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"status", "extra"}, {"status", "--json", ""}}) {
    const Finished with_extra = run(kAgent, extra, bare_env());
    EXPECT_EQ(with_extra.status, 0) << with_extra.err;
    EXPECT_EQ(with_extra.err, "");
    EXPECT_EQ(with_extra.out, result.out);
  }
}

TEST(CommandLine, UnknownCommandsAndMessageErrorsPrintOneQuotedLine) {
  struct Case {
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"Status", "Error: \"unsupported command: Status\"\n"},
      {"", "Error: \"unsupported command: \"\n"},
      {"say \"hi\"\nthere\\", "Error: \"unsupported command: say \\\"hi\\\"\\nthere\\\\\"\n"},
  };
  for (const Case& c : cases) {
    const Finished result = run(kAgent, {c.name}, bare_env());
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.line);
  }
}

// `app-url` reads the discovery document a link names, as a path names it; a FIFO behind the
// link is no document and is never waited on.
TEST(CommandLine, AppUrlFollowsALinkToTheDiscoveryDocument) {
  const kelvo_test::TempDir dir;
  const fs::path document = dir.write("gateway/app-gateway.json", "{\"port\":8080}\n");
  fs::create_symlink(document, dir.path() / "linked.json");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo", dir.path() / "to-fifo.json");
  const auto url = [&](const fs::path& discovery) {
    return run(kAgent, {"app-url"}, {{"KELVO_APP_GATEWAY_DISCOVERY", discovery.string()}});
  };
  const Finished linked = url(dir.path() / "linked.json");
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, "http://127.0.0.1:8080/v1\n");
  const Finished fifo = url(dir.path() / "to-fifo.json");
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.out, "");
  EXPECT_EQ(fifo.err,
            "Error: \"App connections is off (no app-gateway.json beside the control socket)\"\n");
}

// Starting `app-url` or `mcp` changes nothing, so whatever follows their names is taken as
// nothing: the same answer as without it.
TEST(CommandLine, AppUrlAndMcpTakeExtraArgumentsAsNothing) {
  const kelvo_test::TempDir dir;
  const fs::path document = dir.write("run/app-gateway.json", "{\"port\":8080}\n");
  const std::map<std::string, std::string> env{
      {"HOME", dir.path().string()},
      {"KELVO_APP_GATEWAY_DISCOVERY", document.string()},
      {"KELVO_AGENT_CONTROL_SOCKET_PATH", (dir.path() / "run" / "control.sock").string()}};
  struct Case {
    std::string command;
    std::string input;
    std::string printed;
  };
  const Case cases[] = {
      {"app-url", "", "http://127.0.0.1:8080/v1\n"},
      {"mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"extra"}, {"--help", ""}}) {
      std::vector<std::string> words{kAgent.string(), c.command};
      words.insert(words.end(), extra.begin(), extra.end());
      SCOPED_TRACE(c.command + " with " + std::to_string(extra.size()) + " more");
      const Finished done = kelvo_test::run_process(kAgent, words, env, c.input);
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_EQ(done.err, "");
      EXPECT_EQ(done.out, c.printed);
    }
  }
}

TEST(CommandLine, WorkCommandsStopAtTheLocalWorkGate) {
  const Finished result = run(kAgent, {"heartbeat-once"}, bare_env());
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find(R"("command":"heartbeat-once")"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("status":"disabled")"), std::string::npos);
  const Finished once = run(kAgent, {"run-once"}, {{"KELVO_WORK_ENABLED", "true"}});
  EXPECT_EQ(once.status, 0);
  EXPECT_NE(once.out.find(R"("command":"run-once")"), std::string::npos) << once.out;
  EXPECT_EQ(run(kAgent, {"run-once"}, {{"KELVO_WORK_ENABLED", "1"}}).err,
            "Error: \"required environment variable is absent: KELVO_AGENT_STATE_PATH\"\n");
  EXPECT_EQ(run(kAgent, {"run"}, {{"KELVO_WORK_ENABLED", "1"}}).err,
            "Error: \"required environment variable is absent: KELVO_CONTRIBUTION_POLICY_PATH\"\n");
}

// An existing shared directory is never closed down to the caller: the record goes elsewhere.
// A relative HOME names no place at all.
TEST(CommandLine, LegalAcceptLeavesASharedDirectoryAsItIs) {
  kelvo_test::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path record = shared / "legal-acceptance.json";
  const Finished refused = run(kAgent, {"legal", "accept", "--confirm", "beta-1"},
                               {{"KELVO_LEGAL_ACCEPTANCE_PATH", record.string()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(shared.string() + " is open to group or others; it is left unchanged"),
            std::string::npos)
      << refused.err;
  struct stat info {};
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 01777U);
  EXPECT_FALSE(fs::exists(record));

  // The child runs where this test runs.
  const fs::path beside = fs::current_path() / "relative-home-q";
  const Finished relative = run(kAgent, {"legal", "accept", "--confirm", "beta-1"},
                                {{"HOME", beside.filename().string()}});
  EXPECT_EQ(relative.status, 1);
  EXPECT_FALSE(fs::exists(beside));
}

TEST(CommandLine, LegalGateRefusesUntilAcceptanceIsRecorded) {
  kelvo_test::TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"KELVO_LEGAL_GATING", "1"}};
  const Finished refused = run(kAgent, {"enroll"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Record your acceptance on this machine with `lumaveste-agent legal "
                             "accept --confirm beta-1`"),
            std::string::npos);
  EXPECT_TRUE(refused.err.ends_with(
      "Error: \"legal_acceptance_required: Lumaveste (public beta) has no acceptance of the End "
      "User Licence Agreement and the Terms of Service at version beta-1 on this machine, so it "
      "does not create or join a pool; run `lumaveste-agent legal accept --confirm beta-1` "
      "(after `lumaveste-agent legal show`), or answer Before you start in the app. Work already "
      "running on this machine keeps running.\"\n"))
      << refused.err;

  const Finished wrong = run(kAgent, {"legal", "accept", "--confirm", "beta-2"}, env);
  EXPECT_EQ(wrong.status, 1);
  const fs::path record = home.path() / ".local/share/lumaveste/config/legal-acceptance.json";
  EXPECT_FALSE(fs::exists(record));

  const Finished accepted = run(kAgent, {"legal", "accept", "--confirm", "beta-1"}, env);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find(R"("event":"legal-accepted")"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(record.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);

  // The gate now lets the command through to its handler, silently.
  const Finished passed = run(kAgent, {"enroll"}, env);
  EXPECT_EQ(passed.err,
            "Error: \"required environment variable is absent: KELVO_ENROLLMENT_TOKEN\"\n");
}

TEST(CommandLine, ABundleBesideTheExecutableTurnsTheGateOn) {
  kelvo_test::TempDir dir;
  const fs::path copy = dir.path() / "bin" / "kelvo-agent";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kAgent, copy);
  ::chmod(copy.c_str(), 0755);
  dir.write("bin/legal/VERSIONS.json", R"({"summary":"Beta documents"})", 0644);
  const std::map<std::string, std::string> env{{"HOME", (dir.path() / "home").string()}};

  const Finished refused = run(copy, {"join"}, env, "kelvo-agent");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("run `kelvo-agent legal accept --confirm beta-1`"), std::string::npos)
      << refused.err;

  const Finished shown = run(copy, {"legal", "show", "--json"}, env, "kelvo-agent");
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find(R"("reason":"bundle")"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(R"("summary":"Beta documents")"), std::string::npos);
  EXPECT_EQ(shown.err, "") << "the legal command itself shows no notice";
}

// The commands that relay a verb to the daemon and print part of its answer fail, naming the
// socket, when the answer lacks what they print or was a refusal, rather than print nulls and
// succeed; a refusal of a verb that asks for something fails the command after it is printed.
TEST(CommandLine, RelayCommandsFailOnAnAnswerWithoutTheirRecord) {
  kelvo_test::TempDir dir;
  const fs::path socket = dir.path() / "control.sock";
  kelvo_test::CannedDaemon daemon(socket);
  const std::map<std::string, std::string> env{
      {"HOME", dir.path().string()}, {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket.string()}};
  const std::string bare = R"({"schemaVersion":"kelvo.agent-control/1","status":"ok"})";
  const std::string halted =
      R"({"code":"halted","schemaVersion":"kelvo.agent-control/1","status":"refused"})";
  const std::string full_status =
      R"({"diagnosticsReporting":null,"packageUpdate":{"state":"idle"},)"
      R"("schemaVersion":"kelvo.agent-control/1","software":{"phase":"running"},"status":"ok",)"
      R"("updates":{"state":"idle"}})";
  const std::string queued =
      R"({"queued":true,"schemaVersion":"kelvo.agent-control/1","status":"ok"})";
  const std::string at = "the daemon at " + socket.string();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> answers;
    std::string out;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{"update", "status"},
       {bare},
       "",
       at + R"( answered status without "software" and "updates", which this command prints)"},
      {{"diagnostics", "status"},
       {bare},
       "",
       at + R"( answered status without "diagnosticsReporting", which this command prints)"},
      {{"package-update", "status"},
       {bare},
       "",
       at + R"( answered status without "packageUpdate", which this command prints)"},
      {{"update", "status"}, {halted}, "", at + " refused status: halted"},
      // These two print a refusal as any other answer and succeed: the answer is the record.
      {{"update", "check"}, {full_status, halted}, halted + "\n", ""},
      // A sub-verb that asks for something goes on past a status without the update's views or
      // refused: it still sends its verb and prints that answer.
      {{"update", "check"}, {bare, halted}, halted + "\n", ""},
      {{"update", "check"}, {halted, queued}, queued + "\n", ""},
      {{"diagnostics", "discard"}, {halted}, halted + "\n", ""},
      {{"diagnostics", "status"},
       {full_status},
       R"({"diagnosticsReporting":null,"schemaVersion":"kelvo.agent-diagnostics-cli/1"})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1] + " after " + c.answers.back());
    std::vector<std::string> lines;
    for (const auto& answer : c.answers) lines.push_back(answer + "\n");
    auto server = daemon.serve(lines);
    const Finished done = run(kAgent, c.words, env);
    server.join();
    EXPECT_EQ(done.status, c.failure.empty() ? 0 : 1);
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, c.failure.empty()
                            ? ""
                            : "Error: " + kelvo_support::text::debug_quoted(c.failure) + "\n");
  }
  std::size_t answers = 0;
  for (const auto& c : cases) answers += c.answers.size();
  EXPECT_EQ(daemon.requests().size(), answers);
}

}  // namespace
