#pragma once

// A child that keeps running while the test reads its output line by line and signals it.
//
//   kelvo_test::RunningProcess agent(program, {program, "run"}, env, input);
//   auto line = agent.next_line(std::chrono::seconds(10));   // nullopt on time-out or end
//   agent.signal(SIGTERM);
//   int status = agent.wait(std::chrono::seconds(20));
//
// With `keep_input_open` the test writes the child's input as it goes (`send`) and ends it when
// it chooses (`close_input`).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_environment.hpp"

namespace kelvo_test {

class RunningProcess {
 public:
  RunningProcess(const std::filesystem::path& program, std::vector<std::string> words,
                 const std::map<std::string, std::string>& env, const std::string& input = {},
                 bool keep_input_open = false) {
    std::array<int, 2> in_pipe{}, out_pipe{};
    if (::pipe2(in_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ChildEnvironment child_env(env);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), child_env.pointers());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    out_ = out_pipe[0];
    if (spawned != 0) {
      ::close(in_pipe[1]);
      throw std::runtime_error("spawn failed");
    }
    in_ = in_pipe[1];
    if (!input.empty()) send(input);
    if (!keep_input_open) close_input();
  }

  // All of `text` on the child's input; false once it cannot be written.
  bool send(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
      const ssize_t put = ::write(in_, text.data(), text.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(put));
    }
    return text.empty();
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess() {
    close_input();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // The next whole line without its line feed; nullopt when none came in time or output ended.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        everything_ += line + "\n";
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ended_) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t n = ::read(out_, buffer.data(), buffer.size());
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  // Lines read so far, each with its line feed.
  const std::string& transcript() const { return everything_; }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or 128 plus the signal; -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string everything_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace kelvo_test
