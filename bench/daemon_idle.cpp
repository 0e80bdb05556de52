// Whole-process figure of an idle daemon: `lumaveste-agent run` against the fake hub over TLS
// with a 15-second cycle, measured from outside through /proc. Prints the resident set and the
// CPU seconds spent over the measured window.
//
//   build/release/bench/kelvo_daemon_idle [seconds]      (default 60)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_daemon.hpp"
#include "support/stored_identity.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_bench::slurp;
using kelvo_bench::spawn;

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

long resident_kib(pid_t pid) { return kelvo_bench::status_kib(pid, "VmRSS:"); }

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

  if (!kelvo_test::store_node_identity(state_dir / "identity.json")) {
    std::cerr << "cannot store the identity\n";
    return 1;
  }

  const pid_t agent =
      spawn({KELVO_AGENT, "run"},
            kelvo_bench::daemon_environment(state_dir, run_dir / "control.sock", url,
                                            ports.at("ca").as_string().c_str()),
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
