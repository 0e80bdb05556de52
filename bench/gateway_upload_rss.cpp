// Whole-process figure of the app gateway under its largest bodies: the release
// `lumaveste-agent run` against the fake hub over TLS, one connected app, and 32 module uploads
// of 16 MiB each sent at once (the gateway's 32 connection permits all busy). Prints the daemon's
// peak resident set (VmHWM) before and after, and how long the uploads took.
//
//   build/release/bench/kelvo_gateway_upload_rss [uploads] [mebibytes]   (default 32 16)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "bench_daemon.hpp"
#include "support/fake_hub.hpp"
#include "support/loopback_ports.hpp"
#include "support/stored_identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string gateway_exchange(std::uint16_t port, const std::string& head, std::string_view body = {}) {
  return kelvo_test::loopback_round_trip(port, {head, body}, 120);
}

json::object answer_body(const std::string& answer) {
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("no answer from the gateway");
  return json::parse(answer.substr(split + 4)).as_object();
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  return gateway_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n",
                          body);
}

// The gateway's port once the daemon announces it.
std::uint16_t bound_port(const fs::path& log) {
  return json::parse(kelvo_bench::announced(log, "app-gateway-bound"))
      .as_object()
      .at("port")
      .to_number<std::uint16_t>();
}

// A token with the "jobs" scope through the connect flow and the owner's approval.
std::string connect_app(std::uint16_t port, const fs::path& socket) {
  const auto asked =
      answer_body(post(port, "/v1/app/connect", R"({"appName":"Bench","scopes":["jobs"]})"));
  const std::string request_id(asked.at("requestId").as_string());
  const auto approved = kelvo_agent::control_client::request(
      socket,
      json::object{{"schemaVersion", "kelvo.agent-control/1"},
                   {"verb", "app-approve"},
                   {"app", json::object{{"requestId", request_id}}}},
      5s, 1 << 20);
  if (!approved || approved->as_object().at("status") != "ok") {
    throw std::runtime_error("the owner's approval failed");
  }
  const auto delivered = answer_body(post(
      port, "/v1/app/connect/poll",
      R"({"requestId":")" + request_id + R"(","pollSecret":")" +
          std::string(asked.at("pollSecret").as_string()) + R"("})"));
  return std::string(delivered.at("token").as_string());
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 32;
  const std::size_t size = (argc > 2 ? std::stoull(argv[2]) : 16) << 20;
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);
  kelvo_test::FakeHub hub;
  hub.script({.method = "POST",
              .path = "/v1/agent/consume/workload-modules",
              .status = 201,
              .body = R"({"schemaVersion":"kelvo.contracts/1","digest":"x","sizeBytes":1})"});

  char pattern[] = "/tmp/kelvo-upload-rss-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path state_dir = root / "state", run_dir = root / "run";
  for (const auto& dir : {state_dir, run_dir}) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  std::ofstream(root / "ca.pem") << hub.ca_pem();
  std::ofstream(state_dir / "policy.json")
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
  fs::permissions(state_dir / "policy.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  if (!kelvo_test::store_node_identity(state_dir / "identity.json")) {
    std::cerr << "cannot store the identity\n";
    return 1;
  }
  const auto socket = run_dir / "control.sock";
  const pid_t agent = kelvo_bench::spawn(
      {LUMAVESTE_AGENT_PATH, "run"},
      kelvo_bench::daemon_environment(state_dir, socket, hub.base_url(), (root / "ca.pem").string()),
      root / "agent.log");

  int failed = 0;
  long before_kib = 0;
  long peak_kib = 0;
  double seconds = 0;
  try {
    const auto port = bound_port(root / "agent.log");
    const auto token = connect_app(port, socket);
    before_kib = kelvo_bench::status_kib(agent, "VmHWM:");
    const std::string body(size, '\x5a');
    const std::string head = "PUT /v1/app/module HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    std::atomic<int> refused{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < uploads; ++i) {
      senders.emplace_back([&] {
        if (!gateway_exchange(port, head, body).starts_with("HTTP/1.1 200 ")) ++refused;
      });
    }
    for (auto& sender : senders) sender.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    failed = refused.load();
    peak_kib = kelvo_bench::status_kib(agent, "VmHWM:");
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << kelvo_bench::slurp(root / "agent.log");
    failed = -1;
  }

  ::kill(agent, SIGTERM);
  int status = 0;
  ::waitpid(agent, &status, 0);
  std::printf("uploads                 %d of %zu MiB at once (%d not answered 200)\n", uploads,
              size >> 20, failed);
  std::printf("peak resident, before   %.1f MiB\n", static_cast<double>(before_kib) / 1024.0);
  std::printf("peak resident, after    %.1f MiB\n", static_cast<double>(peak_kib) / 1024.0);
  std::printf("per upload in flight    %.1f MiB\n",
              static_cast<double>(peak_kib - before_kib) / 1024.0 / uploads);
  std::printf("wall time               %.1f s\n", seconds);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failed == 0 ? 0 : 1;
}
