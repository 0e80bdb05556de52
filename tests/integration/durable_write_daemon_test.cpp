// Private writes killed mid-way through the real daemon: control verbs that rewrite the grant
// list run from several clients at once, the daemon is killed -9 among them, and the next start
// must leave no temporary of any writer behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"
#include "support/private_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::Node;

bool ask(const fs::path& socket, std::string_view verb, std::string_view body) {
  json::object request{{"verb", verb}, {"storage", json::parse(body)}};
  auto answer = kelvo_agent::control_client::request(socket, request, 10s, 1 << 20);
  return answer && answer->as_object().at("status") == "ok";
}

// A restarted daemon finds the killed one's socket file in place: only an answer tells it is up.
void wait_until_answering(const fs::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!kelvo_agent::control_client::request(socket, json::object{{"verb", "status"}}, 5s,
                                               1 << 20)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer");
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<fs::path> temporaries(const std::vector<fs::path>& roots) {
  std::vector<fs::path> found;
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (kelvo_support::private_file::is_temporary_name(entry.path().filename().string())) {
        found.push_back(entry.path());
      }
    }
  }
  return found;
}

int runs() {
  const char* asked = std::getenv("KELVO_DURABLE_KILL_RUNS");
  return asked != nullptr ? std::max(1, std::atoi(asked)) : 3;
}

TEST(DurableWriteDaemon, KilledWritersLeaveNoTemporaryAfterTheNextStart) {
  Node node;
  const std::vector<fs::path> private_dirs = {node.state_dir, node.run_dir};
  std::size_t left_by_kills = 0;
  for (int run = 0; run < runs(); ++run) {
    auto agent = node.start();
    wait_until_answering(node.socket_path);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int id = 0; id < 4; ++id) {
      writers.emplace_back([&, id] {
        while (!stop.load()) {
          const bool ok =
              id % 2 == 0 ? ask(node.socket_path, "sealed-webdav-credential",
                                R"({"appName":"Files","read":true,"write":false})")
                          : ask(node.socket_path, "sealed-webdav-enable", R"({"enabled":false})");
          if (ok) written.fetch_add(1);
        }
      });
    }
    // Some writes land first, so the kill falls among writers at work.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (written.load() < 20 + 7 * run && std::chrono::steady_clock::now() < deadline) {
      agent->next_line(5ms);  // its events must not fill the pipe and stall it
    }
    agent->signal(SIGKILL);
    agent->wait(30s);
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_GE(written.load(), 20) << agent->transcript();
    left_by_kills += temporaries(private_dirs).size();
    // What a writer killed between its temporary and its rename leaves, whether or not this kill
    // happened to fall there.
    std::ofstream(node.state_dir /
                  ".sealed-webdav-access.json.kelvo-00112233445566778899aabbccddeeff.tmp")
        << R"({"schemaVersion":"kelvo.sealed-webdav-access/1","enab)";
  }
  std::cout << "temporaries left by kills: " << left_by_kills << " in " << runs() << " runs\n";

  auto agent = node.start();
  wait_until_answering(node.socket_path);
  EXPECT_EQ(temporaries(private_dirs), std::vector<fs::path>{});
  // The grant list the kills interrupted still reads.
  EXPECT_TRUE(ask(node.socket_path, "sealed-webdav-enable", R"({"enabled":false})"));
  agent->signal(SIGTERM);
  while (agent->next_line(30s)) {
  }
  EXPECT_EQ(agent->wait(30s), 0) << agent->transcript();
}

}  // namespace
