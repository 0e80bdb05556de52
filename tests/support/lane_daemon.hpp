#pragma once

// The real `run` of a node with a stored identity, against the fake hub over TLS and a signed
// lane over HTTPS, whose test CA a mount namespace binds over the system bundle.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "support/device_credential.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/lane_server.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/slurp.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kelvo_test {

inline bool namespaces_work() {
  return run_process("/usr/bin/unshare",
                     {"unshare", "--user", "--map-root-user", "--mount", "true"}, {})
             .status == 0;
}

class LaneDaemonTest : public ::testing::Test {
 protected:
  // Why this host cannot run the daemon against the lane, if it cannot.
  static std::optional<std::string> unsupported() {
    if (lane_fixture().empty()) return "Node or the lane fixture is missing";
    if (!namespaces_work()) return "user and mount namespaces are not available here";
    return std::nullopt;
  }

  // The node's private directories, the hub's CA and the stored identity; the lane carries
  // `agent` when one is given.
  void prepare(const LaneAgent& agent = {}) {
    namespace fs = std::filesystem;
    for (const fs::path& dir : {state_dir(), run_dir(), tmp()}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    std::ofstream(root_.path() / "hub-ca.pem") << hub_.ca_pem();
    ASSERT_TRUE(store_node_identity(state_dir() / "identity.json"));
    lane_ = std::make_unique<LaneServer>(root_.path() / "lane", LaneOptions{}, agent);
  }

  std::filesystem::path state_dir() const { return root_.path() / "state"; }
  std::filesystem::path run_dir() const { return root_.path() / "run"; }
  std::filesystem::path tmp() const { return root_.path() / "tmp"; }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", root_.path().string()},
            {"TMPDIR", tmp().string()},
            {"KELVO_WORK_ENABLED", "1"},
            {"KELVO_CONTRIBUTION_POLICY_PATH", (state_dir() / "policy.json").string()},
            {"KELVO_AGENT_STATE_PATH", (state_dir() / "identity.json").string()},
            {"KELVO_AGENT_JOURNAL_PATH", (state_dir() / "journal.json").string()},
            {"KELVO_AGENT_CONTROL_SOCKET_PATH", (run_dir() / "control.sock").string()},
            {"KELVO_CONTROL_PLANE_URL", hub_.base_url()},
            {"KELVO_TLS_CA_PATH", (root_.path() / "hub-ca.pem").string()},
            {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
            {"KELVO_RUN_CYCLE_SECONDS", "15"},
            {"KELVO_UPDATE_ORIGIN", lane_->origin()},
            {"KELVO_UPDATE_TRUSTED_ROOT_PATH", lane_->root().string()},
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  }

  // The daemon of this build in its own mount namespace, `extra` over the environment; with
  // `stderr_file`, its standard error goes there. With `desktop_host_` the namespace also shows
  // it the desktop fixture's power supply and thermal zones, so this host's own readings cannot
  // hold work back.
  std::unique_ptr<RunningProcess> start(
      const std::map<std::string, std::string>& extra = {},
      const std::optional<std::filesystem::path>& stderr_file = std::nullopt) const {
    auto env = environment();
    for (const auto& [name, value] : extra) env[name] = value;
    std::vector<std::string> words = {"unshare", "--user", "--map-root-user",
                                      "--mount", "sh",     "-c"};
    const std::string host = desktop_host_ ? "mount --bind '" +
                                                 fixture_path("hosts/desktop/sys/class").string() +
                                                 "' /sys/class && "
                                           : "";
    if (stderr_file) {
      words.insert(
          words.end(),
          {"ca=$0 err=$1; shift; mount --bind \"$ca\" /etc/ssl/certs/ca-certificates.crt && " +
               host + "exec \"$@\" 2>\"$err\"",
           lane_->ca().string(), stderr_file->string()});
    } else {
      words.insert(words.end(),
                   {"ca=$0; mount --bind \"$ca\" /etc/ssl/certs/ca-certificates.crt && " + host +
                        "exec \"$@\"",
                    lane_->ca().string()});
    }
    words.insert(words.end(), {std::filesystem::path(LUMAVESTE_AGENT_PATH).string(), "run"});
    return std::make_unique<RunningProcess>("/usr/bin/unshare", std::move(words), env);
  }

  // Reads events until `name`, passing over lines that are not event records unless
  // `every_line_an_event_` says there must be none.
  std::optional<boost::json::object> until_event(RunningProcess& agent, std::string_view name,
                                                 std::chrono::milliseconds limit,
                                                 std::vector<std::string>& seen) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = agent.next_line(left);
      if (!line) return std::nullopt;
      boost::system::error_code error;
      auto value = boost::json::parse(*line, error);
      if (every_line_an_event_) {
        EXPECT_TRUE(!error && value.is_object()) << *line;
      }
      if (error || !value.is_object() || !value.as_object().contains("event")) continue;
      auto event = value.as_object();
      const std::string event_name(event["event"].as_string());
      seen.push_back(event_name);
      if (event_name == name) return event;
    }
  }

  FakeHub hub_;
  TempDir root_;
  std::unique_ptr<LaneServer> lane_;
  bool every_line_an_event_ = false;
  bool desktop_host_ = false;
};

}  // namespace kelvo_test
