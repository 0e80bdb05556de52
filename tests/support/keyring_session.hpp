#pragma once

// What the tests against a real keyring daemon share: the output of a shell command (secret-tool
// looks at the keyring from outside) and the bus path that with_user_bus.sh lays out.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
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

// The environment of the private keyring session that with_user_bus.sh lays out, for the
// executable to find it; none outside that script.
inline std::optional<std::map<std::string, std::string>> keyring_session() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || std::getenv("KELVO_USER_BUS_NAMESPACE") == nullptr) return std::nullopt;
  std::map<std::string, std::string> extra{{"DBUS_SESSION_BUS_ADDRESS", bus}};
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME"}) {
    if (const char* value = std::getenv(name)) extra[name] = value;
  }
  return extra;
}

}  // namespace kelvo_test
