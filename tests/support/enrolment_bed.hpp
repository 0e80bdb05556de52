#pragma once

// The fake hub in credential mode and a private directory for one node's identity, with the
// executable run under a fixed environment. Every output is kept, so a test can look for secrets
// in all of them once it is done.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fake_hub.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

class EnrolmentBed {
 public:
  using Env = std::map<std::string, std::string>;

  // `custody` holds the custody switches (and what the chosen custody needs, such as its bus).
  EnrolmentBed(const std::string& pool_id, const Env& custody) {
    ::chmod(dir.path().c_str(), 0700);
    std::filesystem::create_directories(dir.path() / "home");
    ca_file = dir.path() / "hub-ca.pem";
    std::ofstream(ca_file) << hub.ca_pem();
    state = dir.path() / "identity.json";
    env = custody;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = (dir.path() / "home").string();
    env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
    env["KELVO_TLS_CA_PATH"] = ca_file.string();
    env["KELVO_AGENT_STATE_PATH"] = state.string();
    hub.credential_mode(R"({"enroll":{"poolId":")" + pool_id + R"("}})");
  }

  // Runs the executable with exactly `env`, feeding `input` on standard input.
  static Finished run(const std::vector<std::string>& arguments, const Env& env,
                      const std::string& input = {}) {
    const std::filesystem::path program = LUMAVESTE_AGENT_PATH;
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_process(program, std::move(words), env, input);
  }

  // As `run`, keeping the output.
  Finished run_kept(const std::vector<std::string>& arguments, const Env& merged,
                    const std::string& input = {}) {
    Finished done = run(arguments, merged, input);
    outputs.push_back(done.out + done.err);
    return done;
  }

  // Runs the executable with the bed's environment and `extra` over it.
  Finished agent(const std::vector<std::string>& arguments, const Env& extra = {},
                 const std::string& input = {}) {
    Env merged = env;
    for (const auto& [k, v] : extra) merged[k] = v;
    return run_kept(arguments, merged, input);
  }

  Finished heartbeat() {
    return agent({"heartbeat-once"}, {{"KELVO_WORK_ENABLED", "1"},
                                      {"KELVO_OS_VERSION", "Debian 12"},
                                      {"KELVO_MEMORY_BYTES", "17179869184"},
                                      {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"}});
  }

  void expect_no_output_holds(const std::vector<std::string>& secrets) const {
    for (const auto& output : outputs) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(output.find(secret), std::string::npos) << "secret in output: " << output;
      }
    }
  }

  FakeHub hub;
  TempDir dir;
  std::filesystem::path ca_file;
  std::filesystem::path state;
  Env env;
  std::vector<std::string> outputs;
};

}  // namespace kelvo_test
