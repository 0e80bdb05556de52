#pragma once

// The environment a test's `lumaveste-agent run` gets: work on, headless custody, a 15-second
// cycle and fixed machine facts, against the given hub and state files.

#include <filesystem>
#include <map>
#include <string>

namespace kelvo_test {

struct DaemonFiles {
  std::filesystem::path state_dir;  // holds journal.json
  std::filesystem::path state_path;
  std::filesystem::path policy_path;
  std::filesystem::path ca_path;
  std::filesystem::path socket_path;
  std::string hub_url;
};

inline std::map<std::string, std::string> daemon_environment(const DaemonFiles& files) {
  return {{"KELVO_WORK_ENABLED", "1"},
          {"KELVO_CONTRIBUTION_POLICY_PATH", files.policy_path.string()},
          {"KELVO_AGENT_STATE_PATH", files.state_path.string()},
          {"KELVO_AGENT_JOURNAL_PATH", (files.state_dir / "journal.json").string()},
          {"KELVO_CONTROL_PLANE_URL", files.hub_url},
          {"KELVO_TLS_CA_PATH", files.ca_path.string()},
          {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
          {"KELVO_RUN_CYCLE_SECONDS", "15"},
          {"KELVO_OS_VERSION", "Debian 12"},
          {"KELVO_MEMORY_BYTES", "17179869184"},
          {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
          {"KELVO_AGENT_CONTROL_SOCKET_PATH", files.socket_path.string()},
          {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

}  // namespace kelvo_test
