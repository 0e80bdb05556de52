#pragma once

// A device for the seal command tests: a private state directory with a headless identity, and
// the executable run against it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/run_process.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"
#include "support/text.hpp"

namespace kelvo_seal_test {

namespace fs = std::filesystem;

inline kelvo_agent::identity::IdentityRecord identity() {
  kelvo_agent::identity::IdentityRecord record;
  record.organization_id = *kelvo_support::Uuid::parse("11111111-1111-4111-8111-111111111111");
  record.pool_id = *kelvo_support::Uuid::parse("22222222-2222-4222-8222-222222222222");
  record.node_id = *kelvo_support::Uuid::parse("33333333-3333-4333-8333-333333333333");
  record.credential = std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
                      "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, 'a');
  record.credential_expires_at = "2030-01-01T00:00:00Z";
  return record;
}

inline kelvo_agent::linux_state::CustodyContext headless_custody() {
  kelvo_agent::linux_state::CustodyContext context;
  context.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
    return std::nullopt;
  };
  context.now = [] { return kelvo_support::Timestamp::now(); };
  return context;
}

// The error line the dispatcher writes for a message error.
inline std::string error_line(std::string_view message) {
  return "Error: " + kelvo_support::text::debug_quoted(message) + "\n";
}

class Device {
 public:
  explicit Device(bool with_identity = true) {
    state_dir_ = root_.path() / "state";
    fs::create_directory(state_dir_);
    ::chmod(state_dir_.c_str(), 0700);
    state_path_ = state_dir_ / "agent-state.json";
    if (with_identity) {
      auto stored = kelvo_agent::linux_state::store(state_path_, identity(), headless_custody());
      if (!stored) throw std::runtime_error("the test identity could not be stored");
    }
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", root_.path().string()},
            {"KELVO_AGENT_STATE_PATH", state_path_.string()},
            {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}};
  }

  kelvo_test::Finished run(const std::vector<std::string>& arguments,
                           const std::string& input = {}) const {
    return run_with(env_, arguments, input);
  }

  static kelvo_test::Finished run_with(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& arguments,
                                       const std::string& input = {}) {
    const fs::path program = LUMAVESTE_AGENT_PATH;
    std::vector<std::string> words{program.string(), "seal"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return kelvo_test::run_process(program, std::move(words), env, input);
  }

  std::map<std::string, std::string>& env() { return env_; }
  const fs::path& state_dir() const { return state_dir_; }
  const fs::path& root() const { return root_.path(); }

 private:
  kelvo_test::TempDir root_;
  fs::path state_dir_;
  fs::path state_path_;
  std::map<std::string, std::string> env_;
};

}  // namespace kelvo_seal_test
