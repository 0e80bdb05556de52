// What a started child gets of its starter, read from the kernel's own view of the child.

#include "support/process_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace process_start = kelvo_support::process_start;
using kelvo_support::UniqueFd;
using namespace std::chrono_literals;

// The soft limit this process "started with": lowered below the hard one here, then raised as the
// daemon raises its own, once for the whole test program.
rlim_t started_soft_limit() {
  static const rlim_t started = [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t lowered = std::min<rlim_t>(limit.rlim_max - 1, 512);
    const rlimit low{lowered, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &low);
    process_start::raise_descriptor_limit();
    return lowered;
  }();
  return started;
}

std::string proc_text(pid_t pid, std::string_view file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value after "<key>:" on its line of /proc/<pid>/status.
std::string status_field(pid_t pid, std::string_view key) {
  std::istringstream lines(proc_text(pid, "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(key) + ":")) {
      const auto value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return "missing";
}

std::string soft_descriptor_limit(pid_t pid) {
  std::istringstream lines(proc_text(pid, "limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "missing";
}

std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  return names;
}

// A signal's action as the kernel takes it, for the signals the C library will not set.
struct KernelSignalAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};

// A started child that is killed and reaped when the value goes.
class Started {
 public:
  explicit Started(pid_t pid) : pid_(pid) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }

 private:
  pid_t pid_;
};

// Polls until the child runs the program, not the starter's image.
bool runs(pid_t pid, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string comm = proc_text(pid, "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// `sleep` opens files of its own as it starts (its locale's); what it holds is read once it is
// asleep.
bool asleep(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto call = proc_text(pid, "syscall");
    if (call.starts_with("230 ") || call.starts_with("35 ")) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

// Started from a thread that blocks every signal and ignores SIGPIPE and SIGINT, as a pool
// thread of the daemon does, with a descriptor left open without close-on-exec: the child has
// none of that.
TEST(ProcessStart, TheChildHasDefaultSignalsTheStartingLimitAndOnlyItsStreams) {
  const rlim_t started = started_soft_limit();
  const UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_TRUE(leaked.valid());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_interrupt {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_interrupt);
  // The C library keeps the first real-time signal for itself and will not set its action; a
  // starter may still have inherited it ignored.
  const KernelSignalAction ignored{SIG_IGN};
  KernelSignalAction old_reserved{};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignored, &old_reserved, 8), 0);
  std::expected<pid_t, int> pid = std::unexpected(0);
  std::thread([&pid] {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    pid = process_start::start({.program = "/bin/sleep", .arguments = {"sleep", "30"}});
  }).join();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_interrupt, nullptr);
  ::syscall(SYS_rt_sigaction, 32, &old_reserved, nullptr, 8);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  Started child(*pid);
  ASSERT_TRUE(runs(child.pid(), "sleep"));

  EXPECT_EQ(status_field(child.pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(child.pid(), "SigIgn"), "0000000000000000");
  EXPECT_EQ(soft_descriptor_limit(child.pid()), std::to_string(started));
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  EXPECT_GT(own.rlim_cur, started) << "the starter keeps its raised limit";
  ASSERT_TRUE(asleep(child.pid()));
  EXPECT_EQ(open_descriptors(child.pid()), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
}

TEST(ProcessStart, EachGroupChoiceIsTheChildsGroupAndSession) {
  struct Case {
    process_start::Group group;
    bool own_group;
    bool own_session;
  };
  for (const auto& [group, own_group, own_session] :
       {Case{process_start::Group::Starters, false, false},
        Case{process_start::Group::Own, true, false},
        Case{process_start::Group::OwnSession, true, true}}) {
    const auto pid = process_start::start(
        {.program = "/bin/sleep", .arguments = {"sleep", "30"}, .group = group});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    Started child(*pid);
    ASSERT_TRUE(runs(child.pid(), "sleep"));
    EXPECT_EQ(::getpgid(child.pid()) == child.pid(), own_group) << static_cast<int>(group);
    EXPECT_EQ(::getpgid(child.pid()) == ::getpgrp(), !own_group) << static_cast<int>(group);
    EXPECT_EQ(::getsid(child.pid()) == child.pid(), own_session) << static_cast<int>(group);
  }
}

// A script run through the descriptor it was checked on, with an environment, a directory and
// its output on a pipe that already sits at standard input's number: the pipe is placed as the
// output before the null device takes number 0.
TEST(ProcessStart, AScriptRunsByItsDescriptorWithTheGivenEnvironmentDirectoryAndStreams) {
  kelvo_test::TempDir dir;
  const auto script = dir.write("tool", "#!/bin/sh\necho \"$TOOL_WORD\"; pwd; env | sort\n", 0700);
  const UniqueFd program(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(program.valid());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const UniqueFd saved_input(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(::dup2(write_end.get(), 0), 0);
  write_end.reset();
  const auto pid = process_start::start(
      {.program = script.string(),
       .program_fd = program.get(),
       .arguments = {"tool"},
       .environment = std::vector<std::string>{"TOOL_WORD=hello"},
       .output = 0,
       .directory = dir.path().string()});
  ::dup2(saved_input.get(), 0);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  Started child(*pid);
  const std::string output = read_all(read_end.get());
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string directory = std::filesystem::canonical(dir.path()).string();
  EXPECT_TRUE(output.starts_with("hello\n" + directory + "\n")) << output;
  EXPECT_EQ(output.find("KELVO_"), std::string::npos) << output;
  EXPECT_NE(output.find("TOOL_WORD=hello\n"), std::string::npos) << output;
}

// A program that cannot be run is the exec's own error, and leaves no child behind.
TEST(ProcessStart, AFailedExecIsItsErrorAndLeavesNoChild) {
  kelvo_test::TempDir dir;
  const auto not_executable = dir.write("plain", "data", 0600);
  struct Case {
    std::string program;
    int error;
  };
  for (const auto& [program, error] :
       {Case{"/nonexistent/tool", ENOENT}, Case{not_executable.string(), EACCES}}) {
    const auto pid = process_start::start({.program = program, .arguments = {"tool"}});
    ASSERT_FALSE(pid.has_value()) << program;
    EXPECT_EQ(pid.error(), error) << program;
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << program;
    EXPECT_EQ(errno, ECHILD) << program;
  }
  const auto bad_directory = process_start::start(
      {.program = "/bin/true", .arguments = {"true"}, .directory = "/nonexistent/dir"});
  ASSERT_FALSE(bad_directory.has_value());
  EXPECT_EQ(bad_directory.error(), ENOENT);
}

TEST(ProcessStart, AChildThatEndsWithItsStarterIsKilledWhenTheStartingThreadEnds) {
  std::expected<pid_t, int> pid = std::unexpected(0);
  std::thread([&pid] {
    pid = process_start::start(
        {.program = "/bin/sleep", .arguments = {"sleep", "30"}, .ends_with_starter = true});
  }).join();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  Started child(*pid);
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// An exec in place takes back the limit from before the raise and an empty mask, and gives both
// back when the exec failed.
TEST(ProcessStart, AnExecInPlaceStartsFromTheFirstLimitAndMask) {
  const rlim_t started = started_soft_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  {
    const process_start::InPlaceExec fresh;
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, started);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(::sigismember(&mask, SIGUSR1));
  }
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, raised.rlim_cur);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, &before, &mask);
  EXPECT_TRUE(::sigismember(&mask, SIGUSR1));
}

}  // namespace
