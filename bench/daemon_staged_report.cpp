// Whole-process figure of a daemon whose diagnostics store holds a huge staged report: the
// release `lumaveste-agent run` with diagnostics "ask" and app connections on, against the fake
// hub over TLS (a session held, beats accepted, claims finding nothing), started once with no
// "report.json" and once with a sparse one of the given size. For each start it prints the time
// from the spawn to the app gateway's discovery file, the CPU seconds of the daemon process over
// its first window, and the staged report as the status answer tells it.
// The status is asked after the window, and after the bind when that comes later.
//
//   build/release/bench/kelvo_daemon_staged_report [gibibytes] [seconds]     (default 8 35)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench_daemon.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/engine_grant.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvo_bench::cpu_seconds;
using kelvo_bench::slurp;
using kelvo_bench::spawn;

struct Figures {
  std::optional<double> bound_after;  // seconds from the spawn; none when not within four windows
  double cpu = 0;
  std::string frozen;  // the status answer's "frozen" member
};

Figures one_start(std::uint64_t report_bytes, int seconds) {
  const kelvo_test::Node node;
  kelvo_test::engine_grants::script_engine_hub(node.hub, "idle");
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true,"diagnostics":"ask"})";
  const fs::path home = node.state_dir / "diagnostics";
  if (report_bytes > 0) {
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(home / "report.json").close();
    fs::permissions(home / "report.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    fs::resize_file(home / "report.json", report_bytes);  // sparse: no space is spent
  }
  const fs::path discovery = node.run_dir / "app-gateway.json";
  const fs::path log = node.root.path() / "agent.log";
  const auto started = Clock::now();
  const pid_t agent = spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);
  const auto window_end = started + std::chrono::seconds(seconds);
  Figures figures;
  while (Clock::now() < window_end) {
    if (!figures.bound_after && fs::exists(discovery)) {
      figures.bound_after = std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  figures.cpu = cpu_seconds(agent);
  // A gateway still unbound is waited for a while longer, to tell how late it came.
  const auto give_up = started + std::chrono::seconds(4 * seconds);
  while (!figures.bound_after && Clock::now() < give_up) {
    if (fs::exists(discovery)) {
      figures.bound_after = std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const fs::path status_out = node.root.path() / "status.json";
  const pid_t status = spawn({kelvo_test::kAgent.string(), "diagnostics", "status"}, node.env(),
                             status_out);
  int exit_status = 0;
  ::waitpid(status, &exit_status, 0);
  try {
    const auto answer = boost::json::parse(slurp(status_out));
    figures.frozen = boost::json::serialize(answer.at("diagnosticsReporting").at("frozen"));
  } catch (const std::exception&) {
    figures.frozen = "(no status answer)";
  }
  ::kill(agent, SIGTERM);
  ::waitpid(agent, &exit_status, 0);
  return figures;
}

void print(const char* name, const Figures& figures) {
  if (figures.bound_after) {
    std::printf("%-28s gateway bound after %6.2f s", name, *figures.bound_after);
  } else {
    std::printf("%-28s gateway not bound in four windows", name);
  }
  std::printf(", CPU %5.2f s\n", figures.cpu);
  std::printf("%-28s frozen %s\n", "", figures.frozen.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t gibibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 35;
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);  // where the fake hub's script lives
  std::printf("diagnostics \"ask\", app connections on, cycle 15 s; CPU over the first %d s\n",
              seconds);
  print("no staged report", one_start(0, seconds));
  const std::string with = "staged report of " + std::to_string(gibibytes) + " GiB";
  print(with.c_str(), one_start(gibibytes << 30, seconds));
  return 0;
}
