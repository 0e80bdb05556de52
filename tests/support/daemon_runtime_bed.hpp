#pragma once

// An in-process daemon runtime over a private directory and the stand-in seams, for tests that
// drive the daemon's steps without the executable.

#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/daemon/daemon_runtime.hpp"
#include "support/device_credential.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

// The event records among the daemon's output lines.
inline std::vector<boost::json::object> events_of(const std::string& text) {
  std::vector<boost::json::object> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = boost::json::parse(line);
    if (value.is_object() && value.as_object().contains("event")) {
      events.push_back(value.as_object());
    }
  }
  return events;
}

inline std::vector<std::string> names_of(const std::vector<boost::json::object>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.emplace_back(event.at("event").as_string());
  return names;
}

// What the tests vary of a runtime; the rest is the same for all of them.
struct RuntimeChoices {
  // A closed loopback port unless a test serves one.
  std::string hub_url = "https://127.0.0.1:9";
  std::optional<std::string> ca_pem = std::nullopt;
  kelvo_support::Timestamp credential_expires_at = kelvo_support::Timestamp::now();
  std::optional<std::filesystem::path> control_socket_path = std::nullopt;
  std::uint64_t cycle_seconds = 15;
  std::unique_ptr<kelvo_agent::daemon::LocalDoors> doors = nullptr;
  kelvo_support::Uuid node_id = *kelvo_support::Uuid::parse("22222222-2222-4222-8222-222222222222");
  kelvo_agent::Citizenship citizenship = kelvo_agent::Citizenship::Home;
  // Read by the membership and the runtime; none: the membership sees no variables and the
  // runtime the process's own.
  std::optional<kelvo_support::environment::EnvLookup> environment = std::nullopt;
  std::shared_ptr<kelvo_agent::control::ControlState> control = nullptr;
  std::shared_ptr<boost::asio::thread_pool> blocking = nullptr;
};

// Owns what a runtime refers to, so it must outlive the runtimes it builds.
struct DaemonRuntimeBed {
  TempDir root;
  std::ostringstream out;
  kelvo_agent::daemon::DaemonSeams seams = kelvo_agent::daemon::DaemonSeams::stand_in();
  kelvo_agent::StopObjects stop;
  std::shared_ptr<kelvo_agent::daemon::DrainCauseWatch> drain_cause =
      std::make_shared<kelvo_agent::daemon::DrainCauseWatch>();
  kelvo_agent::daemon::DrainSignals drain_signals =
      kelvo_agent::daemon::DrainSignals::from(drain_cause);

  DaemonRuntimeBed() {
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }

  std::unique_ptr<kelvo_agent::daemon::DaemonRuntime> make_runtime(RuntimeChoices choices = {}) {
    namespace daemon = kelvo_agent::daemon;
    auto hub = kelvo_agent_core::client::AgentClient::build(choices.hub_url, false, choices.ca_pem,
                                                            std::nullopt);
    auto credential = kelvo_agent_core::protocol::DeviceCredential::parse(device_credential_text());
    if (!hub || !credential) throw std::runtime_error("cannot build the runtime's hub link");
    const kelvo_support::environment::EnvLookup nothing =
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto made = std::unique_ptr<daemon::DaemonRuntime>(new daemon::DaemonRuntime{
        .seams = seams,
        .events = kelvo_agent::EventSink(out),
        .node_id = choices.node_id,
        .pool_id = choices.node_id,
        .hub = std::make_shared<const kelvo_agent_core::client::AgentClient>(std::move(*hub)),
        .credential = std::make_shared<daemon::CredentialCell>(std::move(*credential)),
        .credential_expires_at = choices.credential_expires_at,
        .credential_expired = false,
        .identity_handoff =
            kelvo_support::SecretBytes::copy_of(std::vector<std::uint8_t>{'{', '}'}),
        .machine = {},
        .state_path = root.path() / "identity.json",
        .state_dir = root.path(),
        .journal_path = root.path() / "journal.json",
        .policy_path = root.path() / "policy.json",
        .control_socket_path = choices.control_socket_path,
        .cycle_seconds = choices.cycle_seconds,
        .disk_benchmark_enabled = false,
        .host_bandwidth_benchmark_enabled = false,
        .stop = stop,
        .drain_cause_sender = drain_cause,
        .drain_signals = drain_signals,
        .drain_started = std::nullopt,
        .policy = kelvo_agent::contribution::PolicyWatch(choices.citizenship),
        .membership = kelvo_agent::membership::MembershipRuntime::with_profile(
            choices.citizenship, std::nullopt, choices.environment.value_or(nothing)),
        .control = choices.control,
        .doors = std::move(choices.doors),
        .blocking = choices.blocking});
    if (choices.environment) made->environment = *choices.environment;
    return made;
  }
};

}  // namespace kelvo_test
