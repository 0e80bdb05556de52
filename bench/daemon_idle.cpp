// Whole-process figure of an idle daemon: `lumaveste-agent run` against the fake hub over TLS
// with a 15-second cycle, holding a hub session whose beats are accepted and whose claims find
// nothing, measured from outside through /proc. Prints the resident set (anonymous, file-backed
// and proportional), the CPU seconds and the wake-ups (context switches of its threads) of the
// daemon process itself (its children's are not counted) over the measured window.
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
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "bench_daemon.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/engine_grant.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_bench::cpu_seconds;
using kelvo_bench::slurp;
using kelvo_bench::spawn;

long resident_kib(pid_t pid) { return kelvo_bench::status_kib(pid, "VmRSS:"); }

// A "<name>: <kB> kB" line of a /proc file of the process.
long proc_kib(pid_t pid, const std::string& file, std::string_view field) {
  std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Times the process's threads were put to sleep or taken off a processor: its wake-ups.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream lines(slurp(task.path() / "status"));
    for (std::string line; std::getline(lines, line);) {
      for (const std::string_view field : {"voluntary_ctxt_switches:",
                                           "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(field)) total += std::stol(line.substr(field.size()));
      }
    }
  }
  return total;
}

std::string load_average() {
  std::istringstream fields(slurp("/proc/loadavg"));
  std::string one;
  fields >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);  // where the fake hub's script lives
  const kelvo_test::Node node;
  // A session that outlives the window, accepted beats and empty claims.
  kelvo_test::engine_grants::script_engine_hub(node.hub, "idle");
  const fs::path log = node.root.path() / "agent.log";
  const pid_t agent = spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);
  try {
    (void)kelvo_bench::announced(log, "session-opened", std::chrono::seconds(60));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n" << slurp(log);
    ::kill(agent, SIGKILL);
    return 1;
  }

  // Start-up and the first cycle are not idle time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu_before = cpu_seconds(agent);
  const long switches_before = context_switches(agent);
  const std::string load_before = load_average();
  long peak_kib = resident_kib(agent);
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak_kib = std::max(peak_kib, resident_kib(agent));
  }
  const double cpu_spent = cpu_seconds(agent) - cpu_before;
  const long switches = context_switches(agent) - switches_before;
  const std::string load_after = load_average();
  const long end_kib = resident_kib(agent);
  const long anonymous_kib = proc_kib(agent, "status", "RssAnon:");
  const long file_kib = proc_kib(agent, "status", "RssFile:");
  const long proportional_kib = proc_kib(agent, "smaps_rollup", "Pss:");
  const long threads = std::distance(fs::directory_iterator("/proc/" + std::to_string(agent) + "/task"),
                                     fs::directory_iterator{});
  const auto beats = node.hub.requests().size();

  ::kill(agent, SIGTERM);
  int status = 0;
  ::waitpid(agent, &status, 0);

  std::printf("idle window            %d s (cycle 15 s, session held, control socket bound)\n",
              seconds);
  std::printf("hub requests so far    %zu\n", beats);
  std::printf("resident set, end      %.1f MiB\n", static_cast<double>(end_kib) / 1024.0);
  std::printf("resident set, peak     %.1f MiB\n", static_cast<double>(peak_kib) / 1024.0);
  std::printf("  anonymous / file     %.1f MiB / %.1f MiB\n",
              static_cast<double>(anonymous_kib) / 1024.0, static_cast<double>(file_kib) / 1024.0);
  std::printf("proportional set (Pss) %.1f MiB\n", static_cast<double>(proportional_kib) / 1024.0);
  std::printf("threads                %ld\n", threads);
  std::printf("CPU seconds in window  %.2f s (%.3f s per minute)\n", cpu_spent,
              cpu_spent * 60.0 / seconds);
  std::printf("wake-ups in window     %ld (%.0f per minute)\n", switches,
              static_cast<double>(switches) * 60.0 / seconds);
  std::printf("load average           %s at the start, %s at the end\n", load_before.c_str(),
              load_after.c_str());
  std::printf("exit status after stop %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
