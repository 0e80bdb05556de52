#pragma once

// The executable under test, which the including target names in LUMAVESTE_AGENT_PATH.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace kelvo_test {

inline const std::filesystem::path kAgent = LUMAVESTE_AGENT_PATH;

// The executable with `arguments` and exactly `env`, to its end.
inline Finished run_agent(const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& env) {
  std::vector<std::string> words{kAgent.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_process(kAgent, std::move(words), env);
}

}  // namespace kelvo_test
