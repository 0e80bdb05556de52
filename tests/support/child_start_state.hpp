#pragma once

// What a tool says of the state it started in: grep run with kChildStartStateArgs prints its
// blocked and ignored signal masks and its descriptor limit, and child_start_state reads them.
//
//   const auto seen = kelvo_test::child_start_state(output);  // seen["limit"] == "512"

#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace kelvo_test {

// grep's arguments after its name, as a JSON array.
inline constexpr std::string_view kChildStartStateArgs =
    R"(["-h","-E","^(SigBlk|SigIgn):|^Max open files","/proc/self/status","/proc/self/limits"])";

// "SigBlk:" and "SigIgn:" to their masks, "limit" to the soft descriptor limit.
inline std::map<std::string, std::string> child_start_state(std::string_view output) {
  std::map<std::string, std::string> seen;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    std::string value;
    if (line.starts_with("Max open files")) {
      fields >> key >> key >> key >> value;
      seen["limit"] = value;
    } else {
      fields >> key >> value;
      seen[key] = value;
    }
  }
  return seen;
}

}  // namespace kelvo_test
