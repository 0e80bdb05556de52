// Whole-process figure of engine asks under oversized answers: the release `lumaveste-agent run`
// (in a private mount namespace that shows it the desktop fixture's power supply and thermal
// zones) against the fake hub over TLS, with a fake LM Studio on its own port 1234. The hub hands
// out one engine grant at a time; the engine first answers it well, then with a 5 MiB body, an
// endless chunked body and a body of 1 MiB + 1 byte, round after round, and well again. The
// daemon's resident set (VmRSS) and its peak (VmHWM) are read after each ask.
//
//   build/release/bench/kelvo_engine_door_rss [rounds]   (default 3; as root: it binds a mount
//                                                          over /sys/class)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/runners/llm_engine_runner.hpp"
#include "bench_daemon.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/engine_grant.hpp"
#include "support/fake_engine.hpp"
#include "support/json_record.hpp"
#include "support/loopback_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kLmStudioPort = 1234;
constexpr std::uint16_t kDoorPort = 11435;

// The n-th grant, with ids of its own.
kelvo_agent_core::protocol::AssignmentGrant grant_for(const std::string& prompt, int n) {
  const auto id = [n](char kind) {
    const std::string count = std::to_string(n);
    return *kelvo_support::Uuid::parse(std::string(1, kind) + std::string(7 - count.size(), '0') +
                                       count + "-1111-4222-8333-444444444444");
  };
  auto grant = kelvo_test::engine_grants::engine_grant(prompt);
  grant.assignment_id = id('a');
  grant.job_id = id('b');
  grant.fence_token = id('d');
  return grant;
}

std::string engine_script(const std::string& chat_route) {
  return R"({"routes": {"GET /api/v1/models": {"body": {"models": [)"
         R"({"type": "llm", "key": "qwen-7b", "architecture": "qwen2"}]}},)"
         R"("POST /v1/chat/completions": )" + chat_route + "}}";
}

// How many asks the daemon has finished, answered or refused, by its log.
int asks_done(const fs::path& log) {
  std::istringstream lines(kelvo_bench::slurp(log));
  int done = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("event":"engine-run-answered")") != std::string::npos ||
        line.find(R"("event":"engine-run-refused")") != std::string::npos) {
      ++done;
    }
  }
  return done;
}

// The last finished ask's event line.
std::string last_ask(const fs::path& log) {
  std::istringstream lines(kelvo_bench::slurp(log));
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("event":"engine-run-answered")") != std::string::npos ||
        line.find(R"("event":"engine-run-refused")") != std::string::npos) {
      last = line;
    }
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);
  for (const std::uint16_t port : {kLmStudioPort, kDoorPort}) {
    if (!kelvo_test::loopback_port_free(port)) {
      std::cerr << "loopback port " << port << " is taken on this machine\n";
      return 1;
    }
  }
  const std::string completion =
      R"({"body": {"choices": [{"message": {"role": "assistant", "content": "Hello there."},)"
      R"( "finish_reason": "stop"}], "usage": {"completion_tokens": 3}}})";
  const kelvo_test::FakeEngine lm_studio("lm studio", kLmStudioPort, engine_script(completion));

  kelvo_test::Node node;
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0,"engineModels":true,"engineServe":true,)"
         R"("engineExternalInference":true,"engineDoor":true,"engineDoorLmStudio":false})";
  kelvo_agent_core::llm_engine_runner::EnginePromptRequest request;
  request.prompt = "Say hello.";
  request.max_tokens = 16;
  request.temperature_milli = 700;
  const std::string prompt = kelvo_support::json::write(request);
  kelvo_test::engine_grants::script_engine_hub(node.hub, prompt);

  const auto log = node.root.path() / "agent.log";
  const std::string script = "set -e; mount --bind '" +
                             kelvo_test::fixture_path("hosts/desktop/sys/class").string() +
                             "' /sys/class; exec '" + kelvo_test::kAgent.string() + "' run";
  const pid_t agent =
      kelvo_bench::spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, node.env(), log);

  struct Case {
    std::string name;
    std::string route;
  };
  std::vector<Case> cases{{"well-formed answer (warm-up)", completion}};
  for (int round = 1; round <= rounds; ++round) {
    const std::string tag = round == 1 ? "" : ", round " + std::to_string(round);
    cases.push_back({"5 MiB answer" + tag, R"({"bodyBytes": 5242880})"});
    cases.push_back({"endless chunked answer" + tag, R"({"endless": true})"});
    cases.push_back({"1 MiB + 1 byte answer" + tag, R"({"bodyBytes": 1048577})"});
  }
  cases.push_back({"well-formed answer (after)", completion});
  int status = 0;
  try {
    (void)kelvo_bench::announced(log, "engine-models-discovered", 60s);
    std::printf("machine  %u cores, load %s", std::thread::hardware_concurrency(),
                kelvo_bench::slurp("/proc/loadavg").c_str());
    std::printf("%-32s %12s %12s %10s  %s\n", "ask", "VmRSS MiB", "VmHWM MiB", "seconds", "outcome");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      lm_studio.set_script(engine_script(cases[i].route));
      const int before = asks_done(log);
      const auto started = std::chrono::steady_clock::now();
      kelvo_test::engine_grants::queue_engine_grant(node.hub,
                                                    grant_for(prompt, static_cast<int>(i) + 1));
      while (asks_done(log) == before) {
        if (std::chrono::steady_clock::now() - started > 120s) {
          throw std::runtime_error("no outcome for the " + cases[i].name);
        }
        std::this_thread::sleep_for(100ms);
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const auto event = json::parse(last_ask(log)).as_object();
      std::string outcome(event.at("event").as_string());
      if (const auto* reason = event.if_contains("reason")) {
        outcome += " " + json::serialize(*reason) + " " + json::serialize(event.at("detail"));
      }
      std::printf("%-32s %12.1f %12.1f %10.1f  %s\n", cases[i].name.c_str(),
                  static_cast<double>(kelvo_bench::status_kib(agent, "VmRSS:")) / 1024.0,
                  static_cast<double>(kelvo_bench::status_kib(agent, "VmHWM:")) / 1024.0, seconds,
                  outcome.c_str());
    }
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << kelvo_bench::slurp(log).substr(0, 20000);
    status = 1;
  }
  ::kill(agent, SIGTERM);
  int ended = 0;
  ::waitpid(agent, &ended, 0);
  return status;
}
