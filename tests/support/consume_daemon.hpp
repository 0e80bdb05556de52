#pragma once

// The real `lumaveste-agent run` with a fake hub over TLS and agent access switched on or off,
// asked over its control socket. Needs LUMAVESTE_AGENT_PATH.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/control/control_client.hpp"
#include "support/daemon_environment.hpp"
#include "support/fake_hub.hpp"
#include "support/running_process.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

struct ConsumeDaemon {
  FakeHub hub;
  TempDir root;
  std::filesystem::path state_dir = root.path() / "state";
  std::filesystem::path state_path = state_dir / "identity.json";
  std::filesystem::path policy_path = state_dir / "policy.json";
  std::filesystem::path socket_path = root.path() / "run" / "control.sock";
  std::filesystem::path ca_path = root.path() / "ca.pem";
  std::unique_ptr<RunningProcess> agent;

  // `hub_url` in place of the fake hub's, for a hub that is not there; `citizenship` other than
  // "home" makes the daemon that kind of member.
  explicit ConsumeDaemon(std::optional<std::string> hub_url = std::nullopt,
                         const std::string& citizenship = "home") {
    std::filesystem::create_directory(state_dir);
    std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directory(socket_path.parent_path());
    std::filesystem::permissions(socket_path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::ofstream(ca_path) << hub.ca_pem();
    if (!store_node_identity(state_path, "11111111-2222-4333-8444-555555555555")) {
      throw std::runtime_error("cannot store the identity");
    }
    if (citizenship != "home") {
      const auto membership = state_dir / "membership.json";
      std::ofstream(membership) << R"({"schemaVersion":"kelvo.membership/1","citizenship":")"
                                << citizenship
                                << R"(","hubOrigin":"x","joinedAt":"2026-12-01T00:00:00Z"})";
      std::filesystem::permissions(
          membership, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace);
    }
    const auto env = kelvo_test::daemon_environment({.state_dir = state_dir,
                                                     .state_path = state_path,
                                                     .policy_path = policy_path,
                                                     .ca_path = ca_path,
                                                     .socket_path = socket_path,
                                                     .hub_url = hub_url.value_or(hub.base_url())});
    agent = std::make_unique<RunningProcess>(
        std::filesystem::path(LUMAVESTE_AGENT_PATH),
        std::vector<std::string>{std::filesystem::path(LUMAVESTE_AGENT_PATH), "run"}, env,
        std::string());
    // Read the events as they come, so the transcript tells what went wrong.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket_path) && std::chrono::steady_clock::now() < deadline) {
      agent->next_line(std::chrono::milliseconds(25));
    }
    if (!std::filesystem::exists(socket_path))
      throw std::runtime_error("no control socket: " + agent->transcript());
  }
  ~ConsumeDaemon() {
    // A clean stop ends the drain with status 0, never an abort.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(std::chrono::seconds(15)), 0) << agent->transcript();
  }

  // Reads the daemon's lines until one holds `needle`, for at most `limit`.
  bool saw_line(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (agent->transcript().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      agent->next_line(std::chrono::milliseconds(25));
    }
    return true;
  }

  void policy(bool agent_access) const {
    std::ofstream(policy_path) << R"({"schemaVersion":"kelvo.contribution-policy/1",)"
                               << R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,)"
                               << R"("minBatteryPercent":0,"agentAccess":)"
                               << (agent_access ? "true" : "false") << "}";
    std::filesystem::permissions(
        policy_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
  }

  boost::json::object ask(const std::string& verb, boost::json::value body = nullptr) const {
    boost::json::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
    if (!body.is_null()) request["consume"] = body;
    auto answer = kelvo_agent::control_client::request(socket_path, request,
                                                       std::chrono::seconds(20), 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  void script(std::string method, std::string path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HubAnswer answer;
    answer.method = std::move(method);
    answer.path = std::move(path);
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    hub.script(answer);
  }
};

inline boost::json::object refused(const std::string& code,
                                   std::optional<std::string> cause = std::nullopt) {
  boost::json::object answer{
      {"schemaVersion", "kelvo.agent-control/1"}, {"status", "refused"}, {"code", code}};
  if (cause) answer["cause"] = *cause;
  return answer;
}

// A refusal the hub gave: the hub's own code, "the hub answered" its status, and both beside.
inline boost::json::object hub_refused(const std::string& code, int status) {
  auto answer = refused(code, "the hub answered " + std::to_string(status));
  answer["hubCode"] = code;
  answer["hubStatus"] = status;
  return answer;
}

inline boost::json::object ok(boost::json::object fields) {
  fields["schemaVersion"] = "kelvo.agent-control/1";
  if (!fields.contains("status")) fields["status"] = "ok";
  return fields;
}

}  // namespace kelvo_test
