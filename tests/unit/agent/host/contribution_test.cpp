#include "agent/host/contribution.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/private_file.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::contribution {
namespace {

const std::string kMinimal =
    R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
    R"("onlyOnAc":false,"minBatteryPercent":0)";

// The minimal policy with extra members appended.
std::string policy_with(std::string_view extra = "") {
  return kMinimal + std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}

std::string parse_message(std::string_view bytes) {
  const auto parsed = parse_contribution_policy(bytes);
  return parsed ? "ok" : parsed.error().message();
}

constexpr std::string_view kClosed =
    "the contribution policy is not a closed kelvo.contribution-policy/1 record";

TEST(ContributionPolicy, OnlyRequiredKeysMeanEveryDefault) {
  const auto policy = parse_contribution_policy(policy_with());
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_TRUE(policy->enabled);
  EXPECT_FALSE(policy->active_hours);
  EXPECT_FALSE(policy->storage_budget_bytes);
  EXPECT_FALSE(policy->engine_door.value_or(false));
  EXPECT_TRUE(policy->engine_door_lm_studio_on());
  EXPECT_TRUE(policy->engine_door_ollama_on());
  EXPECT_FALSE(policy->updates);
  EXPECT_FALSE(policy->share_ceilings);
}

TEST(ContributionPolicy, NullIsNotSetAndExplicitValuesStayDistinct) {
  const auto absent = parse_contribution_policy(policy_with());
  const auto null_teach = parse_contribution_policy(policy_with(R"("teach":null,"updates":null)"));
  const auto false_teach = parse_contribution_policy(policy_with(R"("teach":false)"));
  const auto notify = parse_contribution_policy(policy_with(R"("updates":"notify")"));
  ASSERT_TRUE(absent && null_teach && false_teach && notify);
  EXPECT_EQ(*absent, *null_teach);
  EXPECT_NE(*absent, *false_teach);
  EXPECT_NE(*absent, *notify);
  EXPECT_EQ(notify->updates, UpdateMode::Notify);
}

TEST(ContributionPolicy, ReadsEveryKey) {
  const auto policy = parse_contribution_policy(R"({
    "schemaVersion": "kelvo.contribution-policy/1", "enabled": false, "idleSeconds": 300,
    "onlyOnAc": true, "minBatteryPercent": 40,
    "activeHours": {"start": "22:00", "end": "06:00"}, "storageBudgetBytes": 1024,
    "agentAccess": true, "nativeJobs": true, "appConnections": false, "mesh": true,
    "awayHubAccess": true, "guestHubAccess": false, "engineDoor": true, "engineModels": true,
    "compatibilityPorts": true, "engineDoorLmStudio": false, "engineServe": true,
    "engineExternalInference": false, "engineDoorOllama": true, "teach": true,
    "appGatewayPort": 8080, "updates": "auto", "agentMessagingSend": true,
    "agentMessagingInbound": "my-devices", "diagnostics": "ask",
    "shareCeilings": {"gpuPercent": 50, "cpuPercent": null, "diskPercent": 100}
  } )");
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->idle_seconds, 300u);
  EXPECT_EQ(policy->active_hours, (ActiveHours{"22:00", "06:00"}));
  EXPECT_EQ(policy->app_gateway_port, 8080);
  EXPECT_FALSE(policy->engine_door_lm_studio_on());
  EXPECT_EQ(policy->agent_messaging_inbound, AgentInboundRail::MyDevices);
  EXPECT_EQ(policy->diagnostics, DiagnosticsMode::Ask);
  EXPECT_EQ(policy->share_ceilings, (ShareCeilings{50, std::nullopt, std::nullopt, 100}));
}

TEST(ContributionPolicy, LimitsAndTheirOrder) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string minimal_tail = R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,)"
                                   R"("minBatteryPercent":0})";
  const std::vector<Case> cases = {
      // Bounds are inclusive.
      {policy_with(R"("storageBudgetBytes":1125899906842624)"), "ok"},
      {policy_with(R"("shareCeilings":{"gpuPercent":100,"cpuPercent":100,"ramPercent":100,)"
                   R"("diskPercent":100})"),
       "ok"},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":86400,)"
       R"("onlyOnAc":false,"minBatteryPercent":100})",
       "ok"},
      {policy_with(R"("activeHours":{"start":"22:00","end":"06:00"})"), "ok"},
      // One beyond each bound.
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":86401,)"
       R"("onlyOnAc":false,"minBatteryPercent":0})",
       "the contribution policy idle threshold exceeds one day"},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
       R"("onlyOnAc":false,"minBatteryPercent":101})",
       "the contribution policy battery floor exceeds one hundred percent"},
      {policy_with(R"("shareCeilings":{"diskPercent":101})"),
       "the contribution policy share ceiling diskPercent exceeds one hundred percent"},
      {policy_with(R"("storageBudgetBytes":1125899906842625)"),
       "the contribution policy storage budget exceeds one pebibyte"},
      {policy_with(R"("activeHours":{"start":"9:00","end":"17:00"})"),
       "the contribution policy active-hours start is not HH:MM"},
      {policy_with(R"("activeHours":{"start":"09:00","end":"24:00"})"),
       "the contribution policy active-hours end is not HH:MM"},
      // Check order: idle before battery, gpu before cpu, tag before limits.
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":90000,)"
       R"("onlyOnAc":false,"minBatteryPercent":150})",
       "the contribution policy idle threshold exceeds one day"},
      {policy_with(R"("shareCeilings":{"cpuPercent":101,"gpuPercent":101})"),
       "the contribution policy share ceiling gpuPercent exceeds one hundred percent"},
      {R"({"schemaVersion":"kelvo.contribution-policy/2","enabled":true,"idleSeconds":90000,)"
       R"("onlyOnAc":false,"minBatteryPercent":0})",
       "the contribution policy declares an unsupported schema version"},
      // Structure comes first: another tag with an unknown key is not a closed record.
      {R"({"schemaVersion":"kelvo.contribution-policy/2","shareCeiling":{},)" + minimal_tail,
       std::string(kClosed)},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
       R"("onlyOnAc":false,"minBatteryPercent":256})",
       std::string(kClosed)},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
       R"("onlyOnAc":false,"minBatteryPercent":-1})",
       std::string(kClosed)},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":1.5,)"
       R"("onlyOnAc":false,"minBatteryPercent":0})",
       std::string(kClosed)},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":"true","idleSeconds":0,)"
       R"("onlyOnAc":false,"minBatteryPercent":0})",
       std::string(kClosed)},
      {policy_with(R"("appGatewayPort":70000)"), std::string(kClosed)},
      {policy_with(R"("updates":"Auto")"), std::string(kClosed)},
      {policy_with(R"("shareCeilings":{"gpuPercent":10,"netPercent":5})"), std::string(kClosed)},
      {policy_with(R"("activeHours":{"start":"09:00"})"), std::string(kClosed)},
      {policy_with(R"("teach":true,"teach":false)"), std::string(kClosed)},
      {kMinimal + ",}", std::string(kClosed)},
      {policy_with() + " x", std::string(kClosed)},
      {R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true})", std::string(kClosed)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_message(c.bytes), c.expected) << c.bytes;
  }
}

TEST(ContributionPolicy, CitizenshipNamesTheFirstForbiddenKey) {
  struct Case {
    Citizenship citizenship;
    std::string extra;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Citizenship::Home, R"("teach":true,"engineDoor":true)", "ok"},
      {Citizenship::Guest, R"("teach":null,"mesh":true,"nativeJobs":true,"updates":"off")", "ok"},
      {Citizenship::Guest, R"("teach":true,"appConnections":false)",
       "guest-policy-names-appConnections: a guest membership's policy may not name it"},
      {Citizenship::Guest, R"("agentMessagingInbound":"off")",
       "guest-policy-names-agentMessagingInbound: a guest membership's policy may not name it"},
      {Citizenship::Worker, R"("teach":null,"activeHours":{"start":"01:00","end":"02:00"})", "ok"},
      {Citizenship::Worker, R"("teach":false)",
       "worker-policy-names-teach: a worker membership's policy may not name it"},
      {Citizenship::Worker, R"("diagnostics":"off","storageBudgetBytes":0)",
       "worker-policy-names-storageBudgetBytes: a worker membership's policy may not name it"},
      {Citizenship::Worker, R"("mesh":false,"nativeJobs":false)",
       "worker-policy-names-nativeJobs: a worker membership's policy may not name it"},
      // A parse error is returned as it is, before the citizenship rule.
      {Citizenship::Worker, R"("teach":true,"idleSeconds":5)", std::string(kClosed)},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_contribution_policy_for(policy_with(c.extra), c.citizenship);
    EXPECT_EQ(parsed ? "ok" : parsed.error().message(), c.expected) << c.extra;
  }
}

TEST(ContributionPolicy, MinutesOfDay) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint16_t>>> cases = {
      {"00:00", 0},
      {"23:59", 1439},
      {"07:30", 450},
      {"7:30", std::nullopt},
      {"07:30:00", std::nullopt},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {" 9:00", std::nullopt},
      {"+1:00", std::nullopt},
      {"-1:00", std::nullopt},
      {"12-30", std::nullopt},
      {"1:2:3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(minutes_of_day(text), minutes) << text;
}

class PolicyFile : public ::testing::Test {
 protected:
  std::string read_message(const std::filesystem::path& path, uid_t user = ::geteuid()) {
    const auto bytes = read_private_policy_bytes(path, user);
    return bytes ? "ok" : bytes.error().message();
  }
  kelvo_test::TempDir dir_;
};

TEST_F(PolicyFile, PrivateFileRules) {
  const auto good = dir_.write("policy.json", policy_with());
  EXPECT_EQ(read_message(good), "ok");
  EXPECT_EQ(read_message(dir_.write("open.json", policy_with(), 0640)),
            "the contribution policy must be a bounded private regular file");
  EXPECT_EQ(read_message(dir_.write("empty.json", "")),
            "the contribution policy must be a bounded private regular file");
  const auto linked = dir_.write("linked.json", policy_with());
  std::filesystem::create_hard_link(linked, dir_.path() / "second-name.json");
  EXPECT_EQ(read_message(linked), "the contribution policy must be a bounded private regular file");
  EXPECT_EQ(read_message(dir_.write("max.json", std::string(16384, ' '))), "ok");
  EXPECT_EQ(read_message(dir_.write("over.json", std::string(16385, ' '))),
            "the contribution policy must be a bounded private regular file");
  EXPECT_EQ(read_message(dir_.path()),
            "the contribution policy must be a bounded private regular file");
}

TEST_F(PolicyFile, PathRules) {
  const auto good = dir_.write("policy.json", policy_with());
  std::filesystem::create_symlink(good, dir_.path() / "link.json");
  std::filesystem::create_directory(dir_.path() / "sub");
  const std::string base = dir_.path().string();
  EXPECT_EQ(read_message("policy.json"), "the contribution policy path must be absolute");
  EXPECT_EQ(read_message(dir_.path() / "link.json"),
            "the contribution policy path must be canonical");
  EXPECT_EQ(read_message(base + "/sub/../policy.json"),
            "the contribution policy path must be canonical");
  // Repeated separators and "." are not differences.
  EXPECT_EQ(read_message(base + "//./policy.json"), "ok");
  EXPECT_EQ(read_message(dir_.path() / "absent.json"), "No such file or directory (os error 2)");
}

TEST_F(PolicyFile, ForeignOwnerIsRefusedAndRootIsAccepted) {
  const auto file = dir_.write("policy.json", policy_with());
  const uid_t me = ::geteuid();
  const uid_t someone_else = me + 4242;
  // Owned by us: refused for another running user, unless the file belongs to root.
  if (me == 0) {
    EXPECT_EQ(read_message(file, someone_else), "ok");
    ASSERT_EQ(::chown(file.c_str(), someone_else, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(read_message(file, 0),
              "the contribution policy must be owned by the running user or by root");
  } else {
    EXPECT_EQ(read_message(file, someone_else),
              "the contribution policy must be owned by the running user or by root");
  }
}

// The owner's writer renames each new policy over the old one. A read that opened the old file
// just before holds a file with no name left: it reads that whole policy, never a refusal.
TEST_F(PolicyFile, AReadBesideAWriteLoopIsNeverRefused) {
  const auto file = dir_.write("policy.json", policy_with(R"("teach":true)"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; !done.load(); ++round) {
      const auto text = policy_with(round % 2 == 0 ? R"("teach":false)" : R"("teach":true)");
      ASSERT_TRUE(kelvo_support::private_file::write_atomic(file, text).has_value());
    }
  });
  std::map<std::string, int> outcomes;
  for (int read = 0; read < 20000; ++read) {
    const auto policy = load_current_policy(file);
    ++outcomes[policy ? "read" : policy.error()];
  }
  done.store(true);
  writer.join();
  outcomes.erase("read");
  EXPECT_TRUE(outcomes.empty()) << ::testing::PrintToString(outcomes);
}

TEST_F(PolicyFile, LoadCurrentPolicyReadsAfreshWithoutCitizenship) {
  const auto file = dir_.write("policy.json", policy_with(R"("teach":true)"));
  const auto first = load_current_policy(file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->teach, true);
  dir_.write("policy.json", policy_with(R"("idleSeconds":1)"));
  EXPECT_EQ(load_current_policy(file).error(), kClosed);
  EXPECT_EQ(load_current_policy("relative.json").error(),
            "the contribution policy path must be absolute");
}

class NativeTools : public ::testing::Test {
 protected:
  std::string load_message(std::string_view content) {
    dir_.write("native-tools.json", content, 0644);
    const auto tools = load_native_tools(policy_);
    return tools ? "ok" : tools.error().message();
  }
  kelvo_test::TempDir dir_;
  std::filesystem::path policy_ = dir_.path() / "policy.json";
};

TEST_F(NativeTools, LoadsCanonicalToolsByName) {
  const auto program_b = dir_.write("bin/b-tool", "#!/bin/sh\n", 0755).string();
  const auto program_a = dir_.write("bin/a-tool", "#!/bin/sh\n", 0755).string();
  dir_.write("native-tools.json", R"({"tools":[{"name":"zeta","path":")" + program_b + R"("},)" +
                                      R"({"name":"alpha","path":")" + program_a + R"("},)" +
                                      R"({"name":"again","path":")" + program_a + R"("}]})");
  const auto tools = load_native_tools(policy_);
  ASSERT_TRUE(tools) << tools.error().message();
  const std::map<std::string, std::string> expected = {
      {"again", program_a}, {"alpha", program_a}, {"zeta", program_b}};
  EXPECT_EQ(*tools, expected);
  EXPECT_EQ(load_message(R"({"tools":[]})"), "ok");
}

TEST_F(NativeTools, FailuresInStepOrder) {
  const auto program = dir_.write("bin/tool", "#!/bin/sh\n", 0755).string();
  std::filesystem::create_symlink(program, dir_.path() / "bin/tool-link");
  const std::string link = (dir_.path() / "bin/tool-link").string();
  const std::string entry = R"({"name":"t","path":")" + program + R"("})";
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"tools":[{"name":"t","path":")" + program + R"(","extra":1}]})",
       "native-tools.json is not a closed record"},
      {R"({"tools":[],"more":[]})", "native-tools.json is not a closed record"},
      {"", "native-tools.json is not a closed record"},
      {R"({"tools":[{"name":"r","path":"bin/tool"}]})", "tool r has a non-absolute path"},
      {R"({"tools":[{"name":"l","path":")" + link + R"("}]})", "tool l path must be canonical"},
      {R"({"tools":[{"name":"gone","path":"/nonexistent/tool"},{"name":"x","path":"rel"}]})",
       "tool gone path cannot be canonicalized: No such file or directory (os error 2)"},
      {R"({"tools":[)" + entry + "," + entry + "]}", "tool t is declared twice"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_message(c.content), c.expected) << c.content;
}

// What sits at native-tools.json is judged on the descriptor opened once without blocking, a link
// followed to what it names: a FIFO, a device or an oversized file, named directly or through a
// link, is refused at once and never waited on; a link to a valid file is read.
TEST_F(NativeTools, FileChecks) {
  const std::filesystem::path file = dir_.path() / "native-tools.json";
  const std::string kNotRegular = "native-tools.json must be a regular file within its size bound";
  kelvo_test::TempDir elsewhere;
  const auto valid_elsewhere = elsewhere.write("tools.json", R"({"tools":[]})", 0644);
  const auto fifo_elsewhere = elsewhere.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo_elsewhere.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void()> place;
    std::string expected;
  };
  const std::string padded = R"({"tools":[)" + std::string(16384 - 12, ' ') + "]}";
  const std::vector<Case> cases = {
      {"missing", [] {}, "native-tools.json is unreadable: No such file or directory (os error 2)"},
      {"valid", [&] { dir_.write("native-tools.json", R"({"tools":[]})", 0644); }, "ok"},
      {"at its bound", [&] { dir_.write("native-tools.json", padded, 0644); }, "ok"},
      {"over its bound", [&] { dir_.write("native-tools.json", padded + " ", 0644); }, kNotRegular},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, kNotRegular},
      {"a link to a valid file", [&] { std::filesystem::create_symlink(valid_elsewhere, file); },
       "ok"},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       kNotRegular},
      {"a dangling link", [&] { std::filesystem::create_symlink(elsewhere.path() / "none", file); },
       "native-tools.json is unreadable: No such file or directory (os error 2)"},
      {"a link to a FIFO", [&] { std::filesystem::create_symlink(fifo_elsewhere, file); },
       kNotRegular},
      {"a directory", [&] { std::filesystem::create_directory(file); }, kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    c.place();
    const auto tools = load_native_tools(policy_);
    EXPECT_EQ(tools ? "ok" : tools.error().message(), c.expected);
  }

  std::filesystem::remove_all(file);
  dir_.write("native-tools.json", R"({"tools":[]})", 0644);
  const uid_t someone_else = ::geteuid() + 4242;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), someone_else, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(load_native_tools(policy_, 0).error().message(),
              "native-tools.json must be owned by the running user or by root");
  } else {
    EXPECT_EQ(load_native_tools(policy_, someone_else).error().message(),
              "native-tools.json must be owned by the running user or by root");
  }
  EXPECT_EQ(load_native_tools("/").error().message(),
            "the contribution policy path has no parent directory");
}

}  // namespace
}  // namespace kelvo_agent::contribution
