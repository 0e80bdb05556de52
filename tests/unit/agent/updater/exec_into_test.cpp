// exec_into from a forked child into a script that reports what it was given.

#include "agent/updater/exec_into.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_agent::updater::exec_into;
using kelvo_agent::updater::ExecRequest;

using kelvo_test::slurp;

// The script writes what its descriptors past 2 lead to (the shell keeps its own script open),
// its arguments, its input and both variables.
fs::path reporting_script(const fs::path& dir) {
  const auto script = dir / "agent";
  std::ofstream(script) << "#!/bin/sh\n"
                           "out='"
                        << (dir / "report").string()
                        << "'\n"
                           ": > \"$out.fds\"\n"
                           "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && "
                           "readlink \"$fd\" >> \"$out.fds\"; done\n"
                           "printf '%s\\n' \"$#:$1\" > \"$out.args\"\n"
                           "cat > \"$out.input\"\n"
                           "printf '%s|%s\\n' \"${KELVO_UPDATE_LAUNCHED_VIA-unset}\" "
                           "\"${KELVO_AGENT_IDENTITY_HANDOFF-unset}\" > \"$out.env\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Runs exec_into in a child that holds an extra open descriptor and an inherited switch.
int exec_in_child(const ExecRequest& request, std::optional<std::string> handoff) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("KELVO_AGENT_IDENTITY_HANDOFF", "stdin", 1);
    const int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    (void)extra;
    std::optional<std::span<const std::uint8_t>> bytes;
    if (handoff) {
      bytes = std::span(reinterpret_cast<const std::uint8_t*>(handoff->data()), handoff->size());
    }
    const auto error = exec_into(request, bytes);
    ::_exit(error.empty() ? 3 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExecInto, HandsTheIdentityOnStandardInputAndKeepsNoDescriptorPastTwo) {
  struct Case {
    const char* name;
    std::optional<std::string> handoff;
    std::string input;
    std::string env;
  };
  const std::string document(70000, 'h');  // more than one pipe buffer holds by default
  for (const Case& c :
       {Case{"with a hand-off", std::string(R"({"schemaVersion":"x"})"), R"({"schemaVersion":"x"})",
             "update-restart|stdin\n"},
        Case{"larger than a pipe buffer", document, document, "update-restart|stdin\n"},
        Case{"without a hand-off", std::nullopt, "", "update-restart|unset\n"}}) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const ExecRequest request{.into = reporting_script(dir.path()),
                              .version = "0.1.50",
                              .release_sequence = 9,
                              .launched_via = "update-restart"};
    const int status = exec_in_child(request, c.handoff);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(dir.path() / "report.args"), "1:run\n");
    if (c.handoff) {
      EXPECT_EQ(slurp(dir.path() / "report.input"), c.input);
    }
    EXPECT_EQ(slurp(dir.path() / "report.env"), c.env);
    std::istringstream fds(slurp(dir.path() / "report.fds"));
    for (std::string target; std::getline(fds, target);) {
      EXPECT_TRUE(target == request.into.string() || target.starts_with(dir.path().string()))
          << "inherited: " << target;
    }
  }
}

TEST(ExecInto, AFailedExecReturnsTheReasonAndRestoresStandardInput) {
  int saved = ::dup(0);
  struct stat before {};
  ASSERT_EQ(::fstat(0, &before), 0);
  const std::string handoff = "{}";
  const auto error =
      exec_into(ExecRequest{.into = "/nonexistent/agent",
                            .version = "0.1.50",
                            .release_sequence = 9,
                            .launched_via = "update-restart"},
                std::span(reinterpret_cast<const std::uint8_t*>(handoff.data()), handoff.size()));
  EXPECT_NE(error.find("/nonexistent/agent"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  struct stat after {};
  ASSERT_EQ(::fstat(0, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
  ::close(saved);
}

}  // namespace
