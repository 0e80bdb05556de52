// Whole-process figure of a control-socket flood: the release `lumaveste-agent run` against the
// fake hub over TLS, holding a session, is sent `status` over many short control connections from
// many threads at once. Its resident set is read idle, right after the flood and once it has
// settled, with the anonymous part and the heap arenas' share (from /proc/<pid>/smaps).
//
// Each thread opens a batch of connections, then sends on each, then reads the answers, so the
// daemon holds up to threads x batch connections at once (past its cap some are refused busy).
//
//   build/release/bench/kelvo_control_flood_rss [connections] [threads] [batch] [settle seconds]
//                                                 (default 18000 32 563 5)

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/engine_grant.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_bench::slurp;

struct Figures {
  long resident_kib = 0;
  long anonymous_kib = 0;
  long heap_kib = 0;  // the main heap and the threads' arenas
  long threads = 0;
};

// The main heap is "[heap]"; a thread's arena is an unnamed anonymous mapping of glibc's 64 MiB
// reservations, which the resident parts of unnamed mappings stand in for here.
Figures figures(pid_t pid) {
  Figures read;
  read.resident_kib = kelvo_bench::status_kib(pid, "VmRSS:");
  read.anonymous_kib = kelvo_bench::status_kib(pid, "RssAnon:");
  std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  bool counted = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream words(line);
      std::string range, perms, offset, device, inode, name;
      words >> range >> perms >> offset >> device >> inode >> name;
      counted = name.empty() || name == "[heap]";
      continue;
    }
    if (counted && line.starts_with("Rss:")) read.heap_kib += std::stol(line.substr(4));
  }
  read.threads = std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
                               fs::directory_iterator{});
  return read;
}

// An invalid descriptor when the daemon does not take the connection.
kelvo_support::UniqueFd connected(const sockaddr_un& address) {
  kelvo_support::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{.tv_sec = 15, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return kelvo_support::UniqueFd();
  }
  return socket;
}

bool sent(const kelvo_support::UniqueFd& socket, const std::string& line) {
  return socket.valid() && ::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(line.size());
}

// The whole answer, up to the daemon's close.
std::string answer_of(const kelvo_support::UniqueFd& socket) {
  std::string answer;
  char buffer[8192];
  for (ssize_t got; (got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

void show(const char* when, const Figures& read) {
  std::printf("%-22s %7.1f MiB   anonymous %7.1f MiB   heap and arenas %7.1f MiB   threads %ld\n",
              when, static_cast<double>(read.resident_kib) / 1024.0,
              static_cast<double>(read.anonymous_kib) / 1024.0,
              static_cast<double>(read.heap_kib) / 1024.0, read.threads);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 18000;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 32;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 563;
  const int settle = argc > 4 ? std::atoi(argv[4]) : 5;
  // Both ends hold every connection of the flood at once; the daemon inherits the limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);  // where the fake hub's script lives
  const kelvo_test::Node node;
  kelvo_test::engine_grants::script_engine_hub(node.hub, "idle");
  const fs::path log = node.root.path() / "agent.log";
  const pid_t agent = kelvo_bench::spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);
  try {
    (void)kelvo_bench::announced(log, "session-opened", std::chrono::seconds(60));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n" << slurp(log);
    ::kill(agent, SIGKILL);
    return 1;
  }
  // Start-up and the first cycle are not idle time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto idle = figures(agent);

  const std::string line = boost::json::serialize(boost::json::object{
                               {"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}) +
                           "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, node.socket_path.c_str(), sizeof address.sun_path - 1);
  std::atomic<int> next{0}, answered{0}, busy{0}, failed{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&] {
      for (bool more = true; more;) {
        std::vector<kelvo_support::UniqueFd> open;
        while (static_cast<int>(open.size()) < batch && (more = next.fetch_add(1) < connections)) {
          open.push_back(connected(address));
        }
        std::vector<bool> asked;
        for (const auto& socket : open) asked.push_back(sent(socket, line));
        for (std::size_t index = 0; index < open.size(); ++index) {
          const auto answer = asked[index] ? answer_of(open[index]) : std::string();
          if (answer.find("control_server_busy") != std::string::npos) {
            busy.fetch_add(1);
          } else if (answer.find("\"status\":\"ok\"") != std::string::npos) {
            answered.fetch_add(1);
          } else {
            failed.fetch_add(1);
          }
        }
      }
    });
  }
  threads.clear();
  const double flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto flooded = figures(agent);
  const long peak_kib = kelvo_bench::status_kib(agent, "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const auto settled = figures(agent);

  ::kill(agent, SIGTERM);
  int status = 0;
  ::waitpid(agent, &status, 0);

  std::printf(
      "flood                  %d `status` connections from %d threads, %d at a time each,"
      " in %.1f s\n",
      connections, senders, batch, flood_seconds);
  std::printf("answers                %d ok, %d busy, %d other or none\n", answered.load(),
              busy.load(), failed.load());
  show("idle", idle);
  show("right after the flood", flooded);
  char label[32];
  std::snprintf(label, sizeof label, "%d s later", settle);
  show(label, settled);
  std::printf("peak resident set      %7.1f MiB\n", static_cast<double>(peak_kib) / 1024.0);
  std::printf("exit status after stop %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
