#include "agent/control/control_socket_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/lanes/package_update.hpp"
#include "support/fake_environment.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_agent::mcp::default_control_socket_path;
using kelvo_agent::mcp::outer_uid;
using kelvo_agent::mcp::resolve_control_socket_path;
using kelvo_agent::mcp::UserNamespaceView;
using kelvo_support::user_namespace::Level;

std::string config_text(std::string_view tag, std::string_view socket) {
  return R"({"schemaVersion":")" + std::string(tag) + R"(","controlSocketPath":")" +
         std::string(socket) + R"("})";
}

// A config of exactly `size` bytes, padded with white space inside the object.
std::string config_of_size(std::size_t size) {
  std::string text = config_text("kelvo.app-config/1", "/run/from-config.sock");
  text.insert(1, size - text.size(), ' ');
  return text;
}

TEST(ControlSocketPath, TakesTheVariableThenTheAppConfigThenThePerUserDefault) {
  const std::string fallback = "/tmp/lumaveste-" + std::to_string(::getuid()) + "/control.sock";
  const std::string configured = "/run/from-config.sock";
  struct Case {
    std::string what;
    std::optional<std::string> variable;
    std::optional<std::string> config;  // the text of config/app.json, none for no file
    bool config_is_link = false;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"variable set", "/run/from-env.sock", config_text("kelvo.app-config/1", configured), false,
       "/run/from-env.sock"},
      {"variable empty", "", config_text("kelvo.app-config/1", configured), false, configured},
      {"config alone", std::nullopt, config_text("kelvo.app-config/1", configured), false,
       configured},
      {"config of 16384 bytes", std::nullopt, config_of_size(16'384), false, configured},
      {"config of 16385 bytes", std::nullopt, config_of_size(16'385), false, fallback},
      {"config through a link", std::nullopt, config_text("kelvo.app-config/1", configured), true,
       fallback},
      {"config of another tag", std::nullopt, config_text("kelvo.app-config/2", configured), false,
       fallback},
      {"config without a path", std::nullopt, R"({"schemaVersion":"kelvo.app-config/1"})", false,
       fallback},
      {"config not JSON", std::nullopt, "controlSocketPath=/x", false, fallback},
      {"no config", std::nullopt, std::nullopt, false, fallback},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir home;
    const fs::path config = home.path() / "data/lumaveste/config/app.json";
    if (c.config) {
      if (c.config_is_link) {
        const auto target = home.write("elsewhere/app.json", *c.config);
        fs::create_directories(config.parent_path());
        fs::create_symlink(target, config);
      } else {
        home.write("data/lumaveste/config/app.json", *c.config, 0644);
      }
    }
    std::map<std::string, std::string, std::less<>> variables = {
        {"XDG_DATA_HOME", (home.path() / "data").string()}};
    if (c.variable) variables["KELVO_AGENT_CONTROL_SOCKET_PATH"] = *c.variable;
    const auto environment = kelvo_test::fake_environment(variables);
    const auto resolved = resolve_control_socket_path(environment);
    ASSERT_TRUE(resolved) << c.what << ": " << resolved.error();
    EXPECT_EQ(*resolved, fs::path(c.expected)) << c.what;
    // The package-update commands find the same socket.
    const auto interim = kelvo_agent::package_update::control_socket_path(environment);
    ASSERT_TRUE(interim) << c.what;
    EXPECT_EQ(*interim, fs::path(c.expected)) << c.what;
  }
}

// The uid this user's commands have outside a user namespace, from the namespace's uid map: the
// host's map and an identity range keep the uid, `unshare -r` and a rootless container's ranges
// give the one outer uid of the range holding it, and a map that cannot tell gives none, so the
// daemon asks for the socket's path instead.
TEST(ControlSocketPath, TheDefaultIsTheUidOutsideTheUserNamespace) {
  struct Case {
    const char* what;
    std::string map;
    uid_t uid;
    std::optional<uid_t> outer;
  };
  const std::vector<Case> cases = {
      {"the host", "         0          0 4294967295\n", 0, 0},
      {"the host, another user", "         0          0 4294967295\n", 1000, 1000},
      {"unshare -r of user 1000", "         0       1000          1\n", 0, 1000},
      {"a user kept as itself", "      1000       1000          1\n", 1000, 1000},
      {"a range shifted", "0 100000 65536\n", 42, 100042},
      {"kept as itself beside another range", "0 1000 1\n1000 1000 1\n", 1000, 1000},
      {"root of a rootless container", "0 1000 1\n1 100000 65536\n", 0, 1000},
      {"a user of a rootless container", "0 1000 1\n1 100000 65536\n", 5, 100004},
      {"the last id of its range", "0 1000 1\n1 100000 65536\n", 65536, 165535},
      {"past the last range", "0 1000 1\n1 100000 65536\n", 65537, std::nullopt},
      {"the uid outside every range", "0 1000 1\n", 5, std::nullopt},
      {"an empty map", "", 0, std::nullopt},
      {"not a map", "0 1000\n", 0, std::nullopt},
      {"a range of no ids", "0 1000 0\n", 0, std::nullopt},
      {"more than three ids", "0 1000 1 7\n", 0, std::nullopt},
      {"an id past 32 bits", "0 4294967296 1\n", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outer_uid(c.map, c.uid), c.outer) << c.what;
}

// The default as the daemon and its commands both take it: the uid itself in the initial
// namespace, the map's outer uid one level below it, and a refusal naming the variable wherever
// the uid outside every namespace cannot be told, so nothing is made in another user's directory.
TEST(ControlSocketPath, TheDefaultIsTheUidOutsideEveryNamespaceOrARefusal) {
  const std::string container =
      "         0       1000          1\n         1     100000      65536\n";
  struct Case {
    const char* what;
    UserNamespaceView view;
    std::string expected;  // the path, or a part of the refusal
  };
  const std::vector<Case> cases = {
      {"the host", {1000, Level::Initial, std::nullopt}, "/tmp/lumaveste-1000/control.sock"},
      {"unshare -r",
       {0, Level::Child, "         0       1000          1\n"},
       "/tmp/lumaveste-1000/control.sock"},
      {"root of a rootless container",
       {0, Level::Child, container},
       "/tmp/lumaveste-1000/control.sock"},
      {"a user of a rootless container",
       {33, Level::Child, container},
       "/tmp/lumaveste-100032/control.sock"},
      {"a uid in no range",
       {70000, Level::Child, container},
       "/proc/self/uid_map gives uid 70000 no uid outside its user namespace"},
      {"a map that cannot be read",
       {0, Level::Child, std::nullopt},
       "/proc/self/uid_map cannot be read"},
      {"a map of another shape",
       {0, Level::Child, "0 1000\n"},
       "/proc/self/uid_map gives uid 0 no uid outside its user namespace"},
      {"unshare -r unshare -r, whose map reads as the host's would",
       {0, Level::Nested, "0 0 1\n"},
       "this user namespace lies inside another one"},
      {"a depth the probe could not tell",
       {0, Level::Unknown, "0 0 1\n"},
       "how deep this user namespace lies cannot be told"},
  };
  for (const auto& c : cases) {
    const auto resolved = default_control_socket_path(c.view);
    if (c.expected.starts_with("/tmp/")) {
      ASSERT_TRUE(resolved) << c.what << ": " << resolved.error();
      EXPECT_EQ(*resolved, fs::path(c.expected)) << c.what;
      continue;
    }
    ASSERT_FALSE(resolved) << c.what << ": " << *resolved;
    EXPECT_TRUE(resolved.error().starts_with("the control socket of this user cannot be told: "))
        << resolved.error();
    EXPECT_NE(resolved.error().find(c.expected), std::string::npos)
        << c.what << ": " << resolved.error();
    EXPECT_TRUE(
        resolved.error().ends_with("; set KELVO_AGENT_CONTROL_SOCKET_PATH to the socket's path"))
        << resolved.error();
  }
}

}  // namespace
