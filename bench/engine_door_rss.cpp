// Whole-process figure of engine asks under oversized answers: the release `lumaveste-agent run`
// (in a private mount namespace that shows it the desktop fixture's power supply and thermal
// zones) against the fake hub over TLS, with a fake LM Studio on its own port 1234. The hub hands
// out one engine grant at a time; the engine first answers it well, then with a 5 MiB body, an
// endless chunked body and a body of 1 MiB + 1 byte, twice over, and well again. The daemon's
// resident set (VmRSS) and its peak (VmHWM) are read after each ask.
//
//   build/release/bench/kelvo_engine_door_rss        (as root: it binds a mount over /sys/class)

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

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/runner.hpp"
#include "bench_daemon.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fake_engine.hpp"
#include "support/json_record.hpp"
#include "support/loopback_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using namespace std::chrono_literals;

constexpr std::uint16_t kLmStudioPort = 1234;
constexpr std::uint16_t kDoorPort = 11435;

std::string from_now(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::now() + offset;
  return kelvo_support::Timestamp::from_unix(
             std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count())
      .to_rfc3339();
}

std::string sha256_of(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The n-th engine grant for the LM Studio model "qwen-7b"; each has ids of its own.
std::string grant_for(const std::string& prompt, int n) {
  const auto id = [n](char kind) {
    const std::string count = std::to_string(n);
    return *kelvo_support::Uuid::parse(std::string(1, kind) + std::string(7 - count.size(), '0') +
                                       count + "-1111-4222-8333-444444444444");
  };
  protocol::AssignmentGrant grant;
  grant.schema_version = "kelvo.contracts/1";
  grant.assignment_id = id('a');
  grant.job_id = id('b');
  grant.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  grant.workload_id = id('c');
  grant.fence_token = id('d');
  grant.fence_epoch = 1;
  grant.lease_expires_at = *kelvo_support::Timestamp::parse_rfc3339(from_now(10min));
  grant.runner_digest = std::string(kelvo_agent_core::runner::llm_engine_generate_runner_digest());
  grant.input_digest = sha256_of(prompt);
  grant.input_size_bytes = prompt.size();
  grant.policy.allowed_operating_systems = {protocol::OperatingSystem::Linux};
  grant.policy.allowed_architectures = {protocol::Architecture::X86_64};
  grant.policy.runtime = protocol::RuntimeClass::NativeApproved;
  grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
  grant.policy.max_runtime_seconds = 60;
  grant.policy.resources = {1, 64ULL << 20, 1ULL << 20, std::nullopt, std::nullopt};
  grant.llm_engine_model = protocol::EngineModelReference{"lm-studio", "qwen-7b", std::nullopt};
  return kelvo_support::json::write(grant);
}

// The session, beats, artifact and result routes; claims find nothing until a grant is queued.
void script_hub(const kelvo_test::FakeHub& hub, const std::string& prompt) {
  hub.script({.method = "POST",
              .path = "/v1/agent/sessions",
              .status = 201,
              .body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")"
                      "3c3c3c3c-1111-4222-8333-444444444444"
                      R"(","expiresAt":")" + from_now(1h) + "\"}"});
  hub.script({.method = "POST",
              .path = "/v1/agent/heartbeat",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","receivedAt":")" +
                      from_now({}) + R"(","availableUntil":")" + from_now(1h) + "\"}"});
  hub.script({.method = "POST", .path = "/v1/agent/assignments/claim", .status = 204});
  hub.script({.method = "GET",
              .path = "/v1/agent/artifacts/" + sha256_of(prompt),
              .status = 200,
              .body = prompt});
  hub.script({.method = "POST",
              .path = "/v1/agent/assignments/acknowledge",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged"})"});
  hub.script({.method = "POST",
              .path = "/v1/agent/llm-results",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                      R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})"});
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

int main() {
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
  script_hub(node.hub, prompt);

  const auto log = node.root.path() / "agent.log";
  const std::string script = "set -e; mount --bind '" +
                             kelvo_test::fixture_path("hosts/desktop/sys/class").string() +
                             "' /sys/class; exec '" + kelvo_test::kAgent.string() + "' run";
  const pid_t agent =
      kelvo_bench::spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, node.env(), log);

  struct Case {
    const char* name;
    std::string route;
  };
  const std::vector<Case> cases{
      {"well-formed answer (warm-up)", completion},
      {"5 MiB answer", R"({"bodyBytes": 5242880})"},
      {"endless chunked answer", R"({"endless": true})"},
      {"1 MiB + 1 byte answer", R"({"bodyBytes": 1048577})"},
      {"5 MiB answer, again", R"({"bodyBytes": 5242880})"},
      {"endless chunked answer, again", R"({"endless": true})"},
      {"1 MiB + 1 byte answer, again", R"({"bodyBytes": 1048577})"},
      {"well-formed answer (after)", completion},
  };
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
      node.hub.script({.method = "POST",
                       .path = "/v1/agent/assignments/claim",
                       .status = 200,
                       .body = grant_for(prompt, static_cast<int>(i) + 1),
                       .once = true});
      while (asks_done(log) == before) {
        if (std::chrono::steady_clock::now() - started > 120s) {
          throw std::runtime_error(std::string("no outcome for the ") + cases[i].name);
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
      std::printf("%-32s %12.1f %12.1f %10.1f  %s\n", cases[i].name,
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
