#pragma once

// What the tests against a real keyring daemon share: the output of a shell command (secret-tool
// looks at the keyring from outside) and the bus path that with_user_bus.sh lays out.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kelvo_test {

// Standard output of `command` run by the shell; empty when it cannot start.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

// The session bus where the agent looks for it.
inline std::string user_bus_address() {
  return "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
}

}  // namespace kelvo_test
