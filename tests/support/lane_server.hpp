#pragma once

// Starts tests/fixtures/tuf_repo/lane.js: a signed lane on loopback that a test steers line by
// line (states, publication answers, stalls, changed targets).
//
//   kelvo_test::LaneServer lane(work_dir, {.plain_http = true});
//   lane.origin()  lane.send("publication 503 {}")  lane.requests()

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo_test {

struct LaneOptions {
  bool plain_http = false;
  std::filesystem::path deb;  // the package target's bytes, when given
};

// An agent executable the lane signs as 0.1.50, sequence 48, when given.
struct LaneAgent {
  std::filesystem::path executable;
  std::string source_sha;
};

// Where the fixture lives, or empty when Node or its packages are missing.
inline std::filesystem::path lane_fixture() {
#if defined(KELVO_LANE_FIXTURE) && defined(KELVO_NODE)
  return KELVO_LANE_FIXTURE;
#else
  return {};
#endif
}

class LaneServer {
 public:
  LaneServer(const std::filesystem::path& work, const LaneOptions& options = {},
             const LaneAgent& agent = {})
      : work_(work), plain_(options.plain_http) {
#if defined(KELVO_LANE_FIXTURE) && defined(KELVO_NODE)
    std::vector<std::string> argv = {KELVO_NODE, std::string(KELVO_LANE_FIXTURE) + "/lane.js",
                                     work.string()};
    if (options.plain_http) argv.emplace_back("--http");
    if (!options.deb.empty()) {
      argv.emplace_back("--deb");
      argv.push_back(options.deb.string());
    }
    if (!agent.executable.empty()) {
      argv.emplace_back("--agent");
      argv.push_back(agent.executable.string());
      argv.push_back(agent.source_sha);
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start the lane fixture");
    const std::string first = line();
    if (first.rfind("port ", 0) != 0) throw std::runtime_error("the lane fixture did not start");
    port_ = std::stoi(first.substr(5));
#else
    (void)agent;
    throw std::runtime_error("the lane fixture was not compiled into this test");
#endif
  }
  LaneServer(const LaneServer&) = delete;
  LaneServer& operator=(const LaneServer&) = delete;
  ~LaneServer() {
    ::close(to_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  std::string origin() const {
    return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  int port() const { return port_; }
  std::filesystem::path root() const { return work_ / "root.json"; }
  std::filesystem::path ca() const { return work_ / "ca.pem"; }
  std::filesystem::path state_file(const std::string& state, const std::string& rel) const {
    return work_ / "states" / state / rel;
  }

  void send(const std::string& command) {
    const std::string text = command + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot steer the lane fixture");
    }
    if (line() != "ok") throw std::runtime_error("the lane fixture did not obey");
  }

  // The paths asked for so far, in order.
  std::vector<std::string> requests() const {
    std::ifstream in(work_ / "requests.log");
    std::vector<std::string> out;
    for (std::string path; std::getline(in, path);) out.push_back(path);
    return out;
  }

 private:
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(from_, &c, 1) == 1) {
      if (c == '\n') return text;
      text.push_back(c);
    }
    return text;
  }

  std::filesystem::path work_;
  bool plain_ = false;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int port_ = 0;
};

}  // namespace kelvo_test
