// Whole-process figure of what the app gateway adds to a call over the engine door: the release
// `lumaveste-agent run` against the fake hub over TLS, whose serving node answers sealed
// embeddings. The gateway's call keeps an operation in the app-operation journal, the door's does
// not; both make the same sealed exchange with the hub. The journal is first filled with
// operations, so that the timed calls bring it to `operations` (it holds 256 at most), and the
// figure shows whether a call's cost follows the journal's size.
//
//   build/release/bench/kelvo_gateway_embedding_latency [operations] [calls]   (default 250 20)

// Asio's executor comparison, inlined at -O3, trips the null-dereference check.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "agent_core/runners/runner.hpp"
#include "chat_bench.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/base64.hpp"
#include "support/collection_shards.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelvo_bench::chat;

constexpr std::uint16_t kDoorPort = 11435;

std::string embed(std::uint16_t port, int n) {
  const auto body = json::serialize(
      json::object{{"model", "embed"}, {"input", "text number " + std::to_string(n)}});
  const auto head =
      "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + std::string(kPlaceholderKey) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  return kelvo_test::loopback_round_trip(port, {head, body}, 60);
}

double timed_embed(std::uint16_t port, int n) {
  const auto start = Clock::now();
  const auto answer = embed(port, n);
  const double took = ms_since(start);
  if (status_and_code(answer).first != 200) throw std::runtime_error("embedding: " + answer);
  return took;
}

// The first call asks the owner for the placeholder key; the owner allows it.
void consent(std::uint16_t port, const fs::path& socket) {
  (void)embed(port, 0);
  approve_pending_app(socket);
}

}  // namespace

int main(int argc, char** argv) {
  const int operations = argc > 1 ? std::atoi(argv[1]) : 250;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);
  if (!kelvo_test::loopback_port_free(kDoorPort)) {
    std::cerr << "loopback port 11435 is taken on this machine\n";
    return 1;
  }

  kelvo_test::Node node;
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true,"engineDoor":true,)"
         R"("engineDoorLmStudio":false})";
  const std::vector<float> vector{0.5F, -1.25F, 0.25F, 3.0F};
  node.hub.serving(
      json::object{{"runners", json::array{kelvo_agent_core::runner::embed_serve_runner_digest()}},
                   {"nodes", json::array{json::object{}}},
                   {"embeddingDigest", kelvo_test::collection_shards::kEmbedder},
                   {"dimensions", vector.size()},
                   {"vectorsBase64", kelvo_support::base64::encode_standard(
                                         kelvo_test::collection_shards::float_bytes(vector))}});
  const auto log = node.root.path() / "agent.log";
  const pid_t agent = kelvo_bench::spawn({kelvo_test::kAgent.string(), "run"}, node.env(), log);

  int status = 1;
  try {
    const auto port = json::parse(kelvo_bench::announced(log, "app-gateway-bound"))
                          .at("port")
                          .to_number<std::uint16_t>();
    (void)kelvo_bench::announced(log, "engine-door-bound");
    consent(port, node.socket_path);

    // The consent ask kept no operation.
    const int fill = std::max(1, operations - calls);
    std::vector<double> filling;
    const auto filled = Clock::now();
    for (int i = 0; i < fill; ++i) filling.push_back(timed_embed(port, i + 1));
    const double fill_s = ms_since(filled) / 1000.0;

    std::vector<double> gateway, door;
    const double cpu = cpu_seconds(agent);
    for (int i = 0; i < calls; ++i) {
      gateway.push_back(timed_embed(port, 100000 + i));
      door.push_back(timed_embed(kDoorPort, 200000 + i));
    }
    const double cpu_ms = (cpu_seconds(agent) - cpu) * 1000.0 / calls;

    std::uintmax_t journal_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(node.root.path())) {
      if (entry.is_regular_file() &&
          entry.path().filename().string().find("operation") != std::string::npos) {
        journal_bytes = std::max(journal_bytes, entry.file_size());
      }
    }

    std::printf("machine                 %u cores, load %s", std::thread::hardware_concurrency(),
                kelvo_bench::slurp("/proc/loadavg").c_str());
    std::printf(
        "filling                 %d gateway calls in %.1f s, first median %.1f ms, last "
        "median %.1f ms\n",
        fill, fill_s, median({filling.begin(), filling.begin() + std::min(fill, 20)}),
        median({filling.end() - std::min(fill, 20), filling.end()}));
    std::printf("journal                 %ju bytes\n", journal_bytes);
    std::printf(
        "%d calls each          gateway median %.1f ms, engine door median %.1f ms, "
        "added %.1f ms\n",
        calls, median(gateway), median(door), median(gateway) - median(door));
    std::printf("daemon CPU              %.1f ms per gateway and door call pair\n", cpu_ms);
    status = 0;
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << kelvo_bench::slurp(log).substr(0, 20000);
  }
  ::kill(agent, SIGTERM);
  int ended = 0;
  ::waitpid(agent, &ended, 0);
  return status;
}
