#pragma once

// An enrolled node for the owner's commands: an identity in file custody, a contribution policy,
// the fake hub over TLS, and a private run directory for the daemon's control socket.

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/agent_path.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kelvo_test {

namespace owner_node {

namespace fs = std::filesystem;

using kelvo_test::kAgent;

inline std::string credential_text() {
  namespace checksum = kelvo_agent_core::protocol::credential_checksum;
  const std::string body =
      std::string(checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + checksum::checksum_of(body);
}

// The credential a rotation hands out before it is activated.
inline std::string rotated_credential_text() {
  namespace checksum = kelvo_agent_core::protocol::credential_checksum;
  const std::string body =
      std::string(checksum::kDevicePrefix) +
      "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210_-ZyXwV";
  return body + "." + checksum::checksum_of(body);
}

struct Node {
  FakeHub hub;
  TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path run_dir = root.path() / "run";
  fs::path socket_path = run_dir / "control.sock";
  fs::path ca_path = root.path() / "ca.pem";

  explicit Node(kelvo_agent::identity::CredentialState credential_state =
                    kelvo_agent::identity::CredentialState::Active) {
    for (const auto& dir : {state_dir, run_dir}) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    std::ofstream(ca_path) << hub.ca_pem();
    std::ofstream(policy_path)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0})";
    fs::permissions(policy_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    kelvo_agent::identity::IdentityRecord record;
    record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
    record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
    record.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
    record.credential = credential_text();
    record.credential_expires_at = "2099-01-01T00:00:00Z";
    kelvo_agent::linux_state::CustodyContext context;
    context.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
      return std::nullopt;
    };
    context.now = [] { return kelvo_support::Timestamp::now(); };
    if (!kelvo_agent::linux_state::store(state_path, record, context)) {
      throw std::runtime_error("cannot store the identity");
    }
    if (credential_state == kelvo_agent::identity::CredentialState::PendingActivation) {
      // A rotation that has not been activated yet keeps the credential it replaces.
      auto rotated = record;
      rotated.credential = rotated_credential_text();
      rotated.credential_expires_at = "2099-06-01T00:00:00Z";
      rotated.credential_state = credential_state;
      rotated.previous_credential = record.credential;
      rotated.previous_credential_expires_at = record.credential_expires_at;
      if (!kelvo_agent::linux_state::replace(state_path, rotated, std::nullopt, context)) {
        throw std::runtime_error("cannot rotate the identity");
      }
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"KELVO_WORK_ENABLED", "1"},
            {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
            {"KELVO_AGENT_STATE_PATH", state_path.string()},
            {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
            {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
            {"KELVO_TLS_CA_PATH", ca_path.string()},
            {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
            {"KELVO_RUN_CYCLE_SECONDS", "15"},
            {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()},
            {"KELVO_OS_VERSION", "Debian 12"},
            {"KELVO_MEMORY_BYTES", "17179869184"},
            {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  }

  // As start_on_desktop below, in this node's environment; `extra` adds to it.
  std::unique_ptr<RunningProcess> start(const std::map<std::string, std::string>& extra = {}) const;

  // The executable with `arguments` after its name, in this node's environment with `extra`.
  Finished agent(const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extra = {},
                 bool with_node = true) const {
    std::vector<std::string> words{kAgent};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto values = with_node ? env() : std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    for (const auto& [name, value] : extra) values[name] = value;
    return run_process(kAgent, words, values);
  }

  Finished readiness(std::vector<std::string> arguments = {}) const {
    std::vector<std::string> words{kAgent, "readiness"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_process(kAgent, words, env());
  }

  void answer(std::string_view path, int status, std::string_view body,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string stall = "none") const {
    hub.script({.method = "GET",
                .path = std::string(path),
                .status = status,
                .headers = std::move(headers),
                .body = std::string(body),
                .stall = std::move(stall)});
  }
};

// The daemon with exactly `values` as its environment, in a private mount namespace that shows it
// the desktop fixture's power supply and thermal zones, so this host's own readings cannot hold
// work back. With `errors_on_output` its standard error joins the lines of its output. Where no
// user namespace can be made the test ends here: skipped with the reason, failed under CI.
inline std::unique_ptr<RunningProcess> start_on_desktop(
    const std::map<std::string, std::string>& values, bool errors_on_output = false) {
  need_user_namespace();
  const std::string script =
      "set -e; mount --bind '" + fixture_path("hosts/desktop/sys/class").string() +
      "' /sys/class; exec '" + kAgent.string() + "' run" + (errors_on_output ? " 2>&1" : "");
  return std::make_unique<RunningProcess>(
      "/usr/bin/unshare",
      std::vector<std::string>{"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script}, values);
}

inline std::unique_ptr<RunningProcess> Node::start(
    const std::map<std::string, std::string>& extra) const {
  auto values = env();
  for (const auto& [name, value] : extra) values[name] = value;
  return start_on_desktop(values);
}

// Overwrites the node's policy with one that contributes at once, with `diagnostics` as its
// diagnostics choice.
inline void write_policy(const Node& node, std::string_view diagnostics) {
  std::ofstream(node.policy_path, std::ios::trunc)
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"diagnostics":")" << diagnostics << R"("})";
}

}  // namespace owner_node

using owner_node::Node;
using owner_node::write_policy;

}  // namespace kelvo_test
