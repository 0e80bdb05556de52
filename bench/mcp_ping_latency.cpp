// Whole-process figures of the stdio tool server while a tool call waits on a daemon that never
// answers (a control socket that listens and takes no connection): how long each ping takes to
// come back, and how long the server takes to end once its input is closed mid-call, against the
// 2 s after which a client library sends SIGTERM.
//
//   build/release/bench/kelvo_mcp_ping_latency [pings]      (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/running_process.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(std::vector<double> values, double share) {
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const int pings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  kelvo_test::TempDir home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const kelvo_test::SilentSocket silent(run / "control.sock");
  kelvo_test::RunningProcess server(
      LUMAVESTE_AGENT_PATH, {"lumaveste-agent", "mcp"},
      {{"HOME", home.path().string()},
       {"KELVO_AGENT_CONTROL_SOCKET_PATH", (run / "control.sock").string()}},
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"den.grep","arguments":{}}})"
      "\n",
      true);
  if (!server.next_line(std::chrono::seconds(20))) {
    std::cerr << "no initialize reply\n";
    return 1;
  }
  const fs::path staging = run / "tool-arguments";
  for (int i = 0; i < 400 && (!fs::exists(staging) || fs::is_empty(staging)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> taken;
  for (int i = 0; i < pings; ++i) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":"ping"})" + "\n";
    const auto start = Clock::now();
    server.send(line);
    const auto reply = server.next_line(std::chrono::seconds(10));
    if (!reply || reply->find(R"("id":)" + std::to_string(100 + i)) == std::string::npos) {
      std::cerr << "ping " << i << " unanswered: " << reply.value_or("none") << "\n";
      return 1;
    }
    taken.push_back(ms_since(start));
  }
  const auto closing = Clock::now();
  server.close_input();
  const int status = server.wait(std::chrono::seconds(10));
  const double ended = ms_since(closing);
  const bool left = fs::exists(staging) && !fs::is_empty(staging);
  std::printf("pings while the call waits: %d\n", pings);
  std::printf("ping reply: median %.2f ms, p99 %.2f ms, max %.2f ms\n", at(taken, 0.5),
              at(taken, 0.99), at(taken, 1.0));
  std::printf("input closed mid-call: exit %d after %.0f ms, arguments file left: %s\n", status,
              ended, left ? "yes" : "no");
  return status == 0 && !left ? 0 : 1;
}
