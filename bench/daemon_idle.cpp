// Whole-process figure of an idle daemon: `lumaveste-agent run` against the fake hub over TLS
// with a 15-second cycle, measured from outside through /proc. Prints the resident set and the
// CPU seconds spent over the measured window.
//
//   build/release/bench/kelvo_daemon_idle [seconds]      (default 60)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"

namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> words, const std::map<std::string, std::string>& env,
            const fs::path& output) {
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

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Resident set in KiB.
long resident_kib(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU seconds so far.
double cpu_seconds(pid_t pid) {
  const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoul(field);
    if (index == 15) {
      system = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string credential_text() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char pattern[] = "/tmp/kelvo-idle-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path hub_dir = root / "hub", state_dir = root / "state", run_dir = root / "run";
  for (const auto& dir : {hub_dir, state_dir, run_dir}) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }

  const pid_t hub = spawn({"/usr/bin/python3", KELVO_FAKE_HUB, "--state-dir", hub_dir.string()},
                          {{"PATH", "/usr/bin:/bin"}}, root / "hub.log");
  while (!fs::exists(hub_dir / "ports.json"))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto ports = boost::json::parse(slurp(hub_dir / "ports.json")).as_object();
  const std::string url = "https://127.0.0.1:" + std::to_string(ports.at("hub").to_number<int>());

  kelvo_agent::identity::IdentityRecord record;
  record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
  record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  record.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  record.credential = credential_text();
  record.credential_expires_at = "2099-01-01T00:00:00Z";
  kelvo_agent::linux_state::CustodyContext custody;
  custody.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
    return std::nullopt;
  };
  custody.now = [] { return kelvo_support::Timestamp::now(); };
  if (!kelvo_agent::linux_state::store(state_dir / "identity.json", record, custody)) {
    std::cerr << "cannot store the identity\n";
    return 1;
  }

  const pid_t agent =
      spawn({KELVO_AGENT, "run"},
            {{"KELVO_WORK_ENABLED", "1"},
             {"KELVO_CONTRIBUTION_POLICY_PATH", (state_dir / "policy.json").string()},
             {"KELVO_AGENT_STATE_PATH", (state_dir / "identity.json").string()},
             {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
             {"KELVO_AGENT_CONTROL_SOCKET_PATH", (run_dir / "control.sock").string()},
             {"KELVO_CONTROL_PLANE_URL", url},
             {"KELVO_TLS_CA_PATH", ports.at("ca").as_string().c_str()},
             {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
             {"KELVO_RUN_CYCLE_SECONDS", "15"},
             {"PATH", "/usr/bin:/bin"}},
            root / "agent.log");

  // Start-up and the first cycle are not idle time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu_before = cpu_seconds(agent);
  long peak_kib = resident_kib(agent);
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak_kib = std::max(peak_kib, resident_kib(agent));
  }
  const double cpu_spent = cpu_seconds(agent) - cpu_before;
  const long end_kib = resident_kib(agent);

  ::kill(agent, SIGTERM);
  int status = 0;
  ::waitpid(agent, &status, 0);
  ::kill(hub, SIGTERM);
  ::waitpid(hub, nullptr, 0);

  std::printf("idle window            %d s (cycle 15 s, control socket bound)\n", seconds);
  std::printf("resident set, end      %.1f MiB\n", static_cast<double>(end_kib) / 1024.0);
  std::printf("resident set, peak     %.1f MiB\n", static_cast<double>(peak_kib) / 1024.0);
  std::printf("CPU seconds in window  %.2f s (%.3f s per minute)\n", cpu_spent,
              cpu_spent * 60.0 / seconds);
  std::printf("exit status after stop %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
