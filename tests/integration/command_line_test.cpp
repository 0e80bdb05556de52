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

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts `program` with exactly `env`, collects both streams and the exit status.
Finished run(const fs::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& env, std::string argv0 = {}) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> words{argv0.empty() ? program.string() : argv0};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> assignments;
  for (const auto& [name, value] : env) assignments.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& assignment : assignments) envp.push_back(assignment.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");

  Finished result;
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), 30'000) <= 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

const fs::path kAgent = LUMAVESTE_AGENT_PATH;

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
  EXPECT_EQ(run(kAgent, {"status", "ignored", "--json"}, bare_env()).out, result.out);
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
      {"update", "Error: \"update is not available in this build\"\n"},
  };
  for (const Case& c : cases) {
    const Finished result = run(kAgent, {c.name}, bare_env());
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.line);
  }
}

TEST(CommandLine, WorkCommandsStopAtTheLocalWorkGate) {
  const Finished result = run(kAgent, {"heartbeat-once"}, bare_env());
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find(R"("command":"heartbeat-once")"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("status":"disabled")"), std::string::npos);
  EXPECT_EQ(run(kAgent, {"run"}, {{"KELVO_WORK_ENABLED", "1"}}).err,
            "Error: \"run is not available in this build\"\n");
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
  EXPECT_EQ(passed.err, "Error: \"required environment variable is absent: KELVO_ENROLLMENT_TOKEN\"\n");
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

}  // namespace
