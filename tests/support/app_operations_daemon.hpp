#pragma once

// The real `lumaveste-agent run` over one state directory that outlives it, with the fake hub
// over TLS: the app-operation tests start it, kill it, start it again, ask its control socket
// and read the journal it leaves. Needs LUMAVESTE_AGENT_PATH.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/app_operations/app_operations.hpp"
#include "agent/control/control_client.hpp"
#include "support/daemon_environment.hpp"
#include "support/fake_hub.hpp"
#include "support/running_process.hpp"
#include "support/stored_app_journal.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

struct AppOperationsDaemon {
  static constexpr std::string_view kNode = "11111111-2222-4333-8444-555555555555";

  FakeHub hub;
  TempDir root;
  std::filesystem::path state_dir = root.path() / "state";
  std::filesystem::path state_path = state_dir / "identity.json";
  std::filesystem::path socket_path = root.path() / "run" / "control.sock";
  std::filesystem::path ca_path = root.path() / "ca.pem";
  std::unique_ptr<RunningProcess> agent;

  AppOperationsDaemon() {
    for (const auto& dir : {state_dir, socket_path.parent_path()}) {
      std::filesystem::create_directory(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
    }
    std::ofstream(ca_path) << hub.ca_pem();
    if (!store_node_identity(state_path, kNode)) {
      throw std::runtime_error("cannot store the identity");
    }
  }
  ~AppOperationsDaemon() { stop(); }
  AppOperationsDaemon(const AppOperationsDaemon&) = delete;
  AppOperationsDaemon& operator=(const AppOperationsDaemon&) = delete;

  static kelvo_support::Uuid node_id() { return *kelvo_support::Uuid::parse(kNode); }

  void start() {
    const auto env = kelvo_test::daemon_environment({.state_dir = state_dir,
                                                     .state_path = state_path,
                                                     .policy_path = state_dir / "policy.json",
                                                     .ca_path = ca_path,
                                                     .socket_path = socket_path,
                                                     .hub_url = hub.base_url()});
    // A killed daemon leaves its socket behind.
    std::filesystem::remove(socket_path);
    agent = std::make_unique<RunningProcess>(
        std::filesystem::path(LUMAVESTE_AGENT_PATH),
        std::vector<std::string>{std::filesystem::path(LUMAVESTE_AGENT_PATH), "run"}, env,
        std::string());
    if (!poll_until([&] { return std::filesystem::exists(socket_path); },
                    std::chrono::seconds(20))) {
      throw std::runtime_error("no control socket: " + agent->transcript());
    }
  }

  // A daemon asked to stop ends its drain with status 0; only SIGKILL may cut it short.
  void stop(int signal_number = SIGTERM) {
    if (!agent) return;
    agent->signal(signal_number);
    const int status = agent->wait(std::chrono::seconds(15));
    EXPECT_EQ(status, signal_number == SIGKILL ? 128 + SIGKILL : 0)
        << "the daemon's end after signal " << signal_number << "\n"
        << agent->transcript();
    agent.reset();
  }

  // Polls `holds` until it says yes or `limit` passes, reading the daemon's lines meanwhile.
  bool poll_until(const std::function<bool()>& holds, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return true;
      if (agent) {
        agent->next_line(std::chrono::milliseconds(50));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return holds();
  }

  // The owner's "app-revoke" on the control socket.
  boost::json::object revoke(const kelvo_support::Uuid& token) const {
    auto answer = kelvo_agent::control_client::request(
        socket_path,
        boost::json::object{{"schemaVersion", "kelvo.agent-control/1"},
                            {"verb", "app-revoke"},
                            {"app", {{"tokenId", token.to_string()}}}},
        std::chrono::seconds(10), 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  // The journal as stored now; none while it does not decode.
  std::optional<kelvo_agent::app_operations::Journal> journal() const {
    return stored_app_journal(state_dir, node_id());
  }

  bool journal_until(const std::function<bool(const kelvo_agent::app_operations::Journal&)>& holds,
                     std::chrono::seconds limit) const {
    return poll_until(
        [&] {
          auto stored = journal();
          return stored && holds(*stored);
        },
        limit);
  }
};

}  // namespace kelvo_test
