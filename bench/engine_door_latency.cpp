// Whole-process figure of the engine door's streamed pool chat: the release `lumaveste-agent
// run` with its door on 11435 against the fake hub over TLS, whose serving node answers sealed
// chats one sealed frame per stream read. Each streamed chat through the door is timed text frame
// by text frame (one frame per token chunk the pool hands out), with the daemon's CPU time over
// all of them. The baseline is a fake engine serving the very same event stream itself, as a
// local engine streams its own answer (chunked, at once). The gap between two of the door's
// text frames holds one poll of the hub and the fixed 500 ms pause between polls.
//
//   build/release/bench/kelvo_engine_door_latency [chats] [chunks]      (default 10 8)

// Asio's executor comparison, inlined at -O3 into the direct client's coroutines, trips the
// null-dereference check.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "chat_bench.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/fake_engine.hpp"

namespace {

using namespace kelvo_bench::chat;

constexpr std::uint16_t kDoorPort = 11435;

struct Timings {
  std::vector<double> first;
  std::vector<double> gaps;
  int frames = 0;
};

void add(Timings& into, const Streamed& streamed) {
  const auto& arrivals = streamed.arrivals;
  if (arrivals.empty()) throw std::runtime_error("a stream brought no text: " + streamed.answer);
  into.first.push_back(arrivals.front());
  into.frames += static_cast<int>(arrivals.size());
  for (std::size_t k = 1; k < arrivals.size(); ++k) into.gaps.push_back(arrivals[k] - arrivals[k - 1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int chats = argc > 1 ? std::atoi(argv[1]) : 10;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 8;
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);
  if (!kelvo_test::loopback_port_free(kDoorPort)) {
    std::cerr << "loopback port 11435 is taken on this machine\n";
    return 1;
  }

  kelvo_test::Node node;
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0,"engineDoor":true,"engineDoorLmStudio":false})";
  node.hub.serving(pool_config(chunks));
  const auto log = node.root.path() / "agent.log";
  const pid_t agent = kelvo_bench::spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);

  int status = 1;
  try {
    (void)kelvo_bench::announced(log, "engine-door-bound");
    const std::size_t text = serve_one_frame_per_read(node.hub, kDoorPort, chunks);

    Timings door;
    std::string stream;
    const double cpu = cpu_seconds(agent);
    for (int i = 0; i < chats; ++i) {
      auto streamed = ask_streamed(kDoorPort, i + 1);
      add(door, streamed);
      if (i == 0) stream = std::move(streamed.answer);
    }
    const double cpu_ms = (cpu_seconds(agent) - cpu) * 1000.0;

    // The same events from an engine of its own: the door's answer body, served chunked.
    const auto split = stream.find("\r\n\r\n");
    boost::json::object route{{"body", stream.substr(split + 4)}, {"raw", true}, {"chunked", true}};
    boost::json::object routes{{"POST /v1/chat/completions", route}};
    const kelvo_test::FakeEngine engine("ollama", 0,
                                        boost::json::serialize(boost::json::object{{"routes", routes}}));
    Timings own;
    for (int i = 0; i < chats; ++i) add(own, ask_streamed(engine.port(), i + 1));

    std::printf("machine                 %u cores, load %s", std::thread::hardware_concurrency(),
                kelvo_bench::slurp("/proc/loadavg").c_str());
    std::printf("%d streamed chats, %d text frames each (%zu chars of sealed frames)\n", chats,
                door.frames / chats, text);
    std::printf("first text frame        door median %.1f ms, engine's own %.1f ms\n",
                median(door.first), median(own.first));
    std::printf("between text frames     door median %.1f ms = %.0f ms pause + %.1f ms; engine's own "
                "%.2f ms; added per token chunk %.1f ms (%.1f ms past the pause)\n",
                median(door.gaps), kPollPauseMs, median(door.gaps) - kPollPauseMs,
                median(own.gaps), median(door.gaps) - median(own.gaps),
                median(door.gaps) - kPollPauseMs - median(own.gaps));
    std::printf("daemon CPU              %.2f ms per token chunk (%.1f ms per chat)\n",
                cpu_ms / door.frames, cpu_ms / chats);
    status = 0;
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << kelvo_bench::slurp(log).substr(0, 20000);
  }
  ::kill(agent, SIGTERM);
  int ended = 0;
  ::waitpid(agent, &ended, 0);
  return status;
}
