#pragma once

// What the whole-process benchmarks share: starting a program with its output in a file, reading
// a process's figures from /proc, and the daemon's environment.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_bench {

inline pid_t spawn(std::vector<std::string> words, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> assignments;
  for (const auto& [name, value] : env) assignments.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& assignment : assignments) envp.push_back(assignment.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + words.front());
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Vm..." line of /proc/<pid>/status in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
inline long status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// User and system CPU seconds of a process so far.
inline double cpu_seconds(pid_t pid) {
  std::istringstream stat(slurp("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name may hold spaces; the fields after its closing parenthesis are fixed.
  std::getline(stat, field, ')');
  std::vector<std::string> rest;
  while (stat >> field) rest.push_back(field);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(rest.at(11)) + std::stod(rest.at(12))) / ticks;
}

// The first line of the daemon's log that announces `event` ("event":"<name>"), waiting up to
// `limit` for it; throws when it never comes.
inline std::string announced(const std::filesystem::path& log, std::string_view event,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  const std::string needle = "\"event\":\"" + std::string(event) + "\"";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the daemon never announced " + std::string(event));
}

// `run`'s environment for a state directory, a control socket and a hub with its CA file.
inline std::map<std::string, std::string> daemon_environment(const std::filesystem::path& state_dir,
                                                             const std::filesystem::path& socket,
                                                             const std::string& hub_url,
                                                             const std::string& ca_path) {
  return {{"KELVO_WORK_ENABLED", "1"},
          {"KELVO_CONTRIBUTION_POLICY_PATH", (state_dir / "policy.json").string()},
          {"KELVO_AGENT_STATE_PATH", (state_dir / "identity.json").string()},
          {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
          {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket.string()},
          {"KELVO_CONTROL_PLANE_URL", hub_url},
          {"KELVO_TLS_CA_PATH", ca_path},
          {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
          {"KELVO_RUN_CYCLE_SECONDS", "15"},
          {"PATH", "/usr/bin:/bin"}};
}

}  // namespace kelvo_bench
