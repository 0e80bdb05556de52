// Whole-process figures of the app gateway's chat route: the release `lumaveste-agent run`
// against the fake hub over TLS, whose serving node answers sealed chats. Three phases:
//
//  1. Non-streamed chats one after another, each timed from connect to the whole answer; then
//     the hub exchange one of them made (every call under /v1/agent/consume/, as the hub
//     recorded it) replayed directly with the daemon's own HTTP transport, as often. The
//     difference is what the gateway adds per request.
//  2. Streamed chats whose answer the hub hands out one sealed frame per read, each text frame's
//     arrival timed; then the same exchange replayed directly. The gap between two text frames
//     holds one poll of the hub and the gateway's fixed 500 ms pause between polls.
//  3. Clients at once, each asking non-streamed chats again and again for a while, counting
//     answers beside "app_gateway_busy" refusals and any other code. A refused client pauses
//     before it asks again (without a pause the clients the gateway turns away spin on
//     refusals and take the processors from the chats being answered).
//
//   build/release/bench/kelvo_gateway_chat_bench [requests] [chunks] [clients] [seconds] [pause ms]
//                                                (default 40 8 64 20 100)

// Asio's executor comparison, inlined at -O3 into the direct client's coroutines, trips the
// null-dereference check.
#pragma GCC diagnostic ignored "-Wnull-dereference"

// Asio's executor comparison, inlined at -O3 into the direct client's coroutines, trips the
// null-dereference check.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "chat_bench.hpp"
#include "integration/owner_node_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelvo_bench::chat;

// The first chat asks the owner for the placeholder key; the owner allows it.
void consent(std::uint16_t port, const fs::path& socket) {
  (void)ask(port, false, 0);
  approve_pending_app(socket);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 40;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 8;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 64;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
  const auto pause = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 100);
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);

  kelvo_test::Node node;
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
  node.hub.serving(pool_config(chunks));
  const auto log = node.root.path() / "agent.log";
  const pid_t agent = kelvo_bench::spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);

  int status = 1;
  try {
    const auto port = json::parse(kelvo_bench::announced(log, "app-gateway-bound"))
                          .at("port")
                          .to_number<std::uint16_t>();
    consent(port, node.socket_path);
    DirectClient direct(node.hub, node.hub.ca_pem());

    // 1. Non-streamed.
    std::vector<double> gateway_ms;
    std::vector<kelvo_test::HubRequest> calls;
    double cpu = cpu_seconds(agent);
    for (int i = 0; i < requests; ++i) {
      const auto before = node.hub.requests().size();
      const auto start = Clock::now();
      const auto answer = ask(port, false, i + 1);
      gateway_ms.push_back(ms_since(start));
      if (status_and_code(answer).first != 200) throw std::runtime_error("chat: " + answer);
      if (i == 0) calls = consume_calls(node.hub, before);
    }
    const double whole_cpu_ms = (cpu_seconds(agent) - cpu) * 1000.0 / requests;
    std::vector<double> direct_ms;
    for (int i = 0; i < requests; ++i) direct_ms.push_back(direct.replay(calls).total_ms);
    std::string exchange;
    for (const auto& call : calls) {
      exchange += "  " + call.method + " " + call.path.substr(0, call.path.find('?')) + "\n";
    }

    // 2. Streamed, one sealed frame per read: learn the frames' length from one direct read.
    const std::size_t frame_text = serve_one_frame_per_read(node.hub, port, chunks);
    std::vector<double> gaps, first_ms, stream_total_ms;
    std::vector<kelvo_test::HubRequest> stream_calls;
    cpu = cpu_seconds(agent);
    int frames_seen = 0;
    for (int i = 0; i < requests / 4 + 1; ++i) {
      const auto mark = node.hub.requests().size();
      const auto arrivals = ask_streamed(port, 1000 + i).arrivals;
      if (arrivals.empty()) throw std::runtime_error("a stream brought no text");
      frames_seen += static_cast<int>(arrivals.size());
      first_ms.push_back(arrivals.front());
      stream_total_ms.push_back(arrivals.back());
      for (std::size_t k = 1; k < arrivals.size(); ++k) gaps.push_back(arrivals[k] - arrivals[k - 1]);
      if (i == 0) stream_calls = consume_calls(node.hub, mark);
    }
    const double stream_cpu_ms = (cpu_seconds(agent) - cpu) * 1000.0 / frames_seen;
    std::vector<double> direct_read_ms, direct_first_ms;
    for (int i = 0; i < requests / 4 + 1; ++i) {
      const auto replayed = direct.replay(stream_calls);
      direct_read_ms.push_back(replayed.after_post_ms / std::max(1, replayed.reads));
      direct_first_ms.push_back(replayed.total_ms - replayed.after_post_ms);
    }

    // 3. Clients at once.
    node.hub.serving(pool_config(chunks));
    std::map<std::string, int> outcomes;
    std::mutex outcomes_lock;
    std::atomic<int> next{100000};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const auto started = Clock::now();
    cpu = cpu_seconds(agent);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          const auto [code_status, code] = status_and_code(ask(port, false, next++));
          const std::string key =
              std::to_string(code_status) + (code.empty() ? "" : " " + code);
          {
            const std::lock_guard hold(outcomes_lock);
            ++outcomes[key];
          }
          if (code_status != 200) std::this_thread::sleep_for(pause);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double wall = ms_since(started) / 1000.0;
    const double load_cpu = cpu_seconds(agent) - cpu;

    std::printf("machine                  %u cores, load %s", std::thread::hardware_concurrency(),
                kelvo_bench::slurp("/proc/loadavg").c_str());
    std::printf("hub exchange of one chat (%zu calls):\n%s", calls.size(), exchange.c_str());
    std::printf("non-streamed, %d chats   gateway median %.1f ms, direct median %.1f ms, "
                "added %.1f ms; daemon CPU %.1f ms per chat\n",
                requests, median(gateway_ms), median(direct_ms),
                median(gateway_ms) - median(direct_ms), whole_cpu_ms);
    std::printf("streamed, %zu chars of sealed frames handed out in %d reads\n", frame_text,
                chunks);
    std::printf("  first text frame       gateway median %.1f ms, direct run start %.1f ms\n",
                median(first_ms), median(direct_first_ms));
    std::printf("  between text frames    gateway median %.1f ms = %.0f ms pause + %.1f ms; "
                "direct read %.1f ms; added per chunk %.1f ms\n",
                median(gaps), kPollPauseMs, median(gaps) - kPollPauseMs, median(direct_read_ms),
                median(gaps) - kPollPauseMs - median(direct_read_ms));
    std::printf("  daemon CPU             %.2f ms per streamed chunk\n", stream_cpu_ms);
    std::printf("%d clients for %.1f s, %lld ms pause after a refusal; daemon CPU %.1f s\n",
                clients, wall, static_cast<long long>(pause.count()), load_cpu);
    int answered = 0;
    for (const auto& [key, count] : outcomes) {
      std::printf("  %-40s %d (%.1f per second)\n", key.c_str(), count, count / wall);
      if (key.starts_with("200")) answered += count;
    }
    std::printf("  answered per second    %.1f\n", answered / wall);
    status = 0;
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << kelvo_bench::slurp(log).substr(0, 20000);
  }
  ::kill(agent, SIGTERM);
  int ended = 0;
  ::waitpid(agent, &ended, 0);
  return status;
}
