#include "agent/base/cli_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/control_router/state_environment.hpp"
#include "agent_core/client/client.hpp"
#include "support/io_thread.hpp"
#include "support/os_error.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(const std::map<std::string, std::string>& values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::string failure(const CommandError& error) { return error.display(); }

TEST(RequiredEnvironment, AbsentOrNotTextNamesTheVariable) {
  EXPECT_EQ(required_environment("A", env_of({{"A", ""}})).value(), "");
  EXPECT_EQ(required_environment("A", env_of({{"A", " v "}})).value(), " v ");
  for (const auto& env : {env_of({}), env_of({{"A", "\xC3"}})}) {
    EXPECT_EQ(required_environment("A", env).error(),
              CommandError::message("required environment variable is absent: A"));
  }
}

TEST(TlsCaBundle, PathAndFileChecks) {
  kelvo_test::TempDir dir;
  const fs::path real = dir.path();
  const fs::path good = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
  dir.write("sub/keep", "");
  fs::create_symlink(good, real / "link.pem");
  fs::create_symlink(real / "sub", real / "linkdir");
  // Each refusal is the rule, then the file and what is wrong with it.
  const auto refused = [](std::string_view rule, const fs::path& path, std::string_view why) {
    return std::string(rule) + ": " + path.string() + " " + std::string(why);
  };
  constexpr std::string_view not_writable =
      "TLS CA bundle must be a non-writable regular file from 1 byte through 1 MiB";
  constexpr std::string_view not_canonical =
      "TLS CA path must be canonical and contain no symlink traversal";
  const std::string resolves = "resolves to " + good.string();
  struct Case {
    std::string path;
    mode_t mode;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      {good.string(), 0644, ""},
      {(real / "." / "ca.pem").string(), 0644, ""},
      {real.string() + "//ca.pem", 0644, ""},
      {(real / "sub" / ".." / "ca.pem").string(), 0644,
       refused(not_canonical, real / "sub" / ".." / "ca.pem", resolves)},
      {(real / "link.pem").string(), 0644, refused(not_canonical, real / "link.pem", resolves)},
      {(real / "linkdir" / ".." / "ca.pem").string(), 0644,
       refused(not_canonical, real / "linkdir" / ".." / "ca.pem", resolves)},
      {"ca.pem", 0644, "TLS CA path must be absolute"},
      {good.string(), 0664,
       refused(not_writable, good, "is writable by group or others (mode 0664)")},
      {good.string(), 0646,
       refused(not_writable, good, "is writable by group or others (mode 0646)")},
      {good.string(), 0400, ""},
      {(real / "sub").string(), 0700, refused(not_writable, real / "sub", "is not a regular file")},
  };
  for (const Case& c : cases) {
    ::chmod(good.c_str(), c.mode);
    const auto bundle = tls_ca_bundle_from_environment(env_of({{"KELVO_TLS_CA_PATH", c.path}}));
    if (c.error.empty()) {
      ASSERT_TRUE(bundle) << c.path << ": " << failure(bundle.error());
      EXPECT_EQ(**bundle, "-----BEGIN CERTIFICATE-----\n");
    } else {
      ASSERT_FALSE(bundle) << c.path;
      EXPECT_EQ(failure(bundle.error()), c.error) << c.path;
    }
  }
  EXPECT_EQ(tls_ca_bundle_from_environment(env_of({})).value(), std::nullopt);
  const auto missing =
      tls_ca_bundle_from_environment(env_of({{"KELVO_TLS_CA_PATH", (real / "none.pem").string()}}));
  ASSERT_FALSE(missing);
  // The system's error names the file it met, in the agent's own form.
  EXPECT_EQ(failure(missing.error()), "TLS CA bundle " + (real / "none.pem").string() + ": " +
                                          kelvo_support::os_error_text(ENOENT));

  const auto refusal_of = [](const fs::path& path) {
    return failure(
        tls_ca_bundle_from_environment(env_of({{"KELVO_TLS_CA_PATH", path.string()}})).error());
  };
  const fs::path empty = dir.write("empty.pem", "", 0644);
  EXPECT_EQ(refusal_of(empty), refused(not_writable, empty, "holds 0 bytes"));
  const fs::path big = dir.write("big.pem", std::string(1024 * 1024 + 1, 'x'), 0644);
  EXPECT_EQ(refusal_of(big), refused(not_writable, big, "holds 1048577 bytes"));
  // A FIFO is refused at once instead of holding the open; a second link is refused too.
  const fs::path fifo = real / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(refusal_of(fifo), refused(not_writable, fifo, "is not a regular file"));
  ::chmod(good.c_str(), 0644);
  fs::create_hard_link(good, real / "second.pem");
  EXPECT_EQ(refusal_of(good), refused("TLS CA bundle must have a single link", good, "has 2 names"));
}

TEST(TlsCaBundle, OnlyRootOrTheRunningUserMayOwnIt) {
  kelvo_test::TempDir dir;
  const fs::path ca = dir.write("ca.pem", "pem", 0644);
  const auto env = env_of({{"KELVO_TLS_CA_PATH", ca.string()}});
  const uid_t owner = ::geteuid();
  EXPECT_TRUE(tls_ca_bundle_from_environment(env, owner));
  if (owner == 0) {
    // Only root can give the file away; a root-owned bundle is trusted by everyone.
    ASSERT_EQ(::chown(ca.c_str(), 4242, 4242), 0);
    EXPECT_EQ(failure(tls_ca_bundle_from_environment(env, 1000).error()),
              "TLS CA bundle must be owned by root or by the running user: " + ca.string() +
                  " belongs to uid 4242");
    EXPECT_TRUE(tls_ca_bundle_from_environment(env, 4242));
    ASSERT_EQ(::chown(ca.c_str(), 0, 0), 0);
    EXPECT_TRUE(tls_ca_bundle_from_environment(env, 1000));
  } else {
    EXPECT_EQ(failure(tls_ca_bundle_from_environment(env, owner + 1).error()),
              "TLS CA bundle must be owned by root or by the running user: " + ca.string() +
                  " belongs to uid " + std::to_string(owner));
  }
}

TEST(HubRequestUrl, RewritesOnlyForThisMachinesOwnHub) {
  struct Case {
    std::optional<std::string> pool;  // content of hub/pool.json; none: no file
    std::string url;
    std::string expected;
  };
  const auto pool = [](std::string_view url) {
    return R"({"schemaVersion":"kelvo.personal-pool/1","controlPlaneUrl":")" + std::string(url) +
           R"(","hubHome":"/x"})";
  };
  const Case cases[] = {
      {pool("https://hub.lan:8443"), "https://hub.lan:8443", "https://localhost:8443/"},
      {pool("https://hub.lan/base/"), "https://hub.lan/base/", "https://localhost/base/"},
      {pool("https://Hub.LAN:443"), "https://Hub.LAN:443", "https://localhost/"},
      {pool("https://hub.lan:8443/"), "https://hub.lan:8443", "https://hub.lan:8443"},
      {pool("http://hub.lan:8080"), "http://hub.lan:8080", "http://hub.lan:8080"},
      {pool("https://localhost:8443"), "https://localhost:8443", "https://localhost:8443"},
      {R"({"schemaVersion":"kelvo.personal-pool/2","controlPlaneUrl":"https://h"})", "https://h",
       "https://h"},
      {"not json", "https://h", "https://h"},
      {pool("https://h") + std::string(16384, ' '), "https://h", "https://h"},
      {std::nullopt, "https://h", "https://h"},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    fs::create_directories(dir.path() / "state");
    if (c.pool) dir.write("hub/pool.json", *c.pool);
    const auto env =
        env_of({{"KELVO_AGENT_STATE_PATH", (dir.path() / "state/identity.json").string()}});
    EXPECT_EQ(hub_request_url(c.url, env), c.expected) << c.pool.value_or("(none)");
  }
  kelvo_test::TempDir dir;
  fs::create_directories(dir.path() / "state");
  const fs::path target = dir.write("elsewhere.json", pool("https://h:1"));
  fs::create_directories(dir.path() / "hub");
  fs::create_symlink(target, dir.path() / "hub/pool.json");
  EXPECT_EQ(
      hub_request_url("https://h:1", env_of({{"KELVO_AGENT_STATE_PATH",
                                              (dir.path() / "state/identity.json").string()}})),
      "https://h:1")
      << "a linked personal-pool file is not followed";
  EXPECT_EQ(hub_request_url("https://h:1", env_of({})), "https://h:1");
}

// The entry flips between a regular file naming another hub and a link to a file naming this
// one: whatever the reader catches, it never reads through the link.
TEST(HubRequestUrl, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir.path() / "state");
  fs::create_directories(dir.path() / "hub");
  const auto body = [](std::string_view url) {
    return R"({"schemaVersion":"kelvo.personal-pool/1","controlPlaneUrl":")" + std::string(url) +
           R"("})";
  };
  const fs::path target = dir.write("elsewhere.json", body("https://h:1"));
  const fs::path entry = dir.path() / "hub/pool.json";
  const fs::path regular = dir.path() / "hub/regular";
  const fs::path link = dir.path() / "hub/link";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) {
      std::ofstream(regular) << body("https://other:1");
      fs::rename(regular, entry);
      fs::create_symlink(target, link);
      fs::rename(link, entry);
    }
  });
  const auto env =
      env_of({{"KELVO_AGENT_STATE_PATH", (dir.path() / "state/identity.json").string()}});
  int followed = 0;
  for (int i = 0; i < 20000; ++i) {
    if (hub_request_url("https://h:1", env) != "https://h:1") ++followed;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(followed, 0);
}

TEST(TrustedRoot, RegularBoundedAndNotEmpty) {
  kelvo_test::TempDir dir;
  const fs::path root = dir.write("root.json", "{}");
  EXPECT_EQ(read_trusted_root(root).value(), "{}");
  fs::create_symlink(root, dir.path() / "link.json");
  const std::string kind = "trusted update root must be a regular non-symlink file at most 1 MiB";
  EXPECT_EQ(failure(read_trusted_root(dir.path() / "link.json").error()), kind);
  EXPECT_EQ(failure(read_trusted_root(dir.write("big", std::string(1024 * 1024 + 1, 'x'))).error()),
            kind);
  EXPECT_EQ(failure(read_trusted_root(dir.write("empty", "")).error()),
            "trusted update root must not be empty");
  EXPECT_EQ(read_trusted_root(dir.path() / "none").error().family(), CommandError::Family::Typed);
}

TEST(LocalWorkGate, OnlyExactlyOneSwitchesWorkOn) {
  for (const std::string value : {"true", "yes", "01", " 1", ""}) {
    EXPECT_FALSE(local_work_enabled(env_of({{"KELVO_WORK_ENABLED", value}}))) << value;
  }
  EXPECT_TRUE(local_work_enabled(env_of({{"KELVO_WORK_ENABLED", "1"}})));
  std::ostringstream out;
  ASSERT_TRUE(local_work_disabled("heartbeat-once", out));
  EXPECT_EQ(out.str(),
            R"({"capacityAdvertised":false,"command":"heartbeat-once","identityAccessed":false,)"
            R"("networkAccessed":false,"reason":"local-work-disabled",)"
            R"("schemaVersion":"kelvo.agent-local-work-gate/1","status":"disabled",)"
            R"("workClaimed":false,"workEnabled":false,"workJournalAccessed":false,)"
            R"("workloadExecuted":false})"
            "\n");
}

TEST(PolicySwitches, OnOnlyWhenTheirFieldsAreTrue) {
  const std::string base =
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0)";
  struct Case {
    std::string extra;
    bool native_jobs;
    bool engine_serving;
    bool teach_with_keyring;
  };
  const Case cases[] = {
      {"", false, false, false},
      {R"(,"nativeJobs":true)", true, false, false},
      {R"(,"nativeJobs":false)", false, false, false},
      {R"(,"engineServe":true)", false, false, false},
      {R"(,"engineServe":true,"engineModels":true)", false, true, false},
      {R"(,"teach":true)", false, false, true},
      {R"(,"nativeJobs":"yes")", false, false, false},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    const fs::path policy = dir.write("policy.json", base + c.extra + "}");
    const auto env = env_of({{"KELVO_CONTRIBUTION_POLICY_PATH", policy.string()},
                             {"KELVO_AGENT_STATE_PATH", (dir.path() / "identity.json").string()}});
    EXPECT_EQ(native_jobs_from_environment(env), c.native_jobs) << c.extra;
    EXPECT_EQ(engine_serving_from_environment(env), c.engine_serving) << c.extra;
    fs::path probed;
    const auto keyring = [&probed](const fs::path& state_directory) {
      probed = state_directory;
      return true;
    };
    EXPECT_EQ(teach_from_environment(env, keyring), c.teach_with_keyring) << c.extra;
    if (c.teach_with_keyring) {
      EXPECT_EQ(probed, dir.path());
    }
    EXPECT_FALSE(teach_from_environment(env, pool_keyring_present))
        << "no keyring, no teaching";
  }
  EXPECT_FALSE(native_jobs_from_environment(env_of({})));
  EXPECT_FALSE(
      native_jobs_from_environment(env_of({{"KELVO_CONTRIBUTION_POLICY_PATH", "/nonexistent/p"}})));
}

}  // namespace
}  // namespace kelvo_agent

namespace kelvo_agent {
namespace {

TEST(ClientFromEnvironment, ReadsTheHubUrlTheLoopbackSwitchAndTheBundle) {
  EXPECT_EQ(
      client_from_environment(env_of({})).error(),
      CommandError::message("required environment variable is absent: KELVO_CONTROL_PLANE_URL"));
  for (const std::string value : {"true", "yes", "01"}) {
    const auto refused =
        client_from_environment(env_of({{"KELVO_CONTROL_PLANE_URL", "http://127.0.0.1:9"},
                                        {"KELVO_ALLOW_INSECURE_LOOPBACK", value}}));
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error(),
              CommandError::message(
                  "plain HTTP is restricted to an explicitly enabled loopback development "
                  "endpoint (a hub on 127.0.0.1, ::1 or localhost may use http:// with "
                  "KELVO_ALLOW_INSECURE_LOOPBACK=1; any other hub needs https://)"))
        << "the client's own message and the switch, not its kind's name";
  }
  EXPECT_TRUE(client_from_environment(env_of({{"KELVO_CONTROL_PLANE_URL", "http://127.0.0.1:9"},
                                              {"KELVO_ALLOW_INSECURE_LOOPBACK", "1"}})));
  EXPECT_EQ(client_from_environment(env_of({{"KELVO_CONTROL_PLANE_URL", "https://hub.example"},
                                            {"KELVO_TLS_CA_PATH", "ca.pem"}}))
                .error(),
            CommandError::message("TLS CA path must be absolute"));
}

// The one check of the paths the environment names: which values pass, which are refused and
// how the refusal reads, before any command runs.
TEST(PathEnvironment, EverySetPathMustBeAbsoluteAndCanonical) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::string common = " must be an absolute, canonical path: ";
  const std::string not_canonical =
      " is not canonical (it has a . or .. component, a doubled / or a trailing /)";
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"KELVO_AGENT_STATE_PATH", "/srv/node/identity.json"}, {"KELVO_UPDATE_HOME", "/"}},
       std::nullopt},
      {{{"KELVO_AGENT_STATE_PATH", ""}}, "KELVO_AGENT_STATE_PATH" + common + "it is set but empty"},
      // Where an empty value means "not set", it is passed over.
      {{{"KELVO_UPDATE_HOME", ""}, {"KELVO_AGENT_CONTROL_SOCKET_PATH", ""}}, std::nullopt},
      {{{"KELVO_UPDATE_HOME", "updates"}}, "KELVO_UPDATE_HOME" + common + "updates is not absolute"},
      {{{"KELVO_DIAGNOSTICS_HOME", "/srv/diag/"}},
       "KELVO_DIAGNOSTICS_HOME" + common + "/srv/diag/" + not_canonical},
      {{{"KELVO_CONTRIBUTION_POLICY_PATH", "/srv//policy.json"}},
       "KELVO_CONTRIBUTION_POLICY_PATH" + common + "/srv//policy.json" + not_canonical},
      {{{"KELVO_AGENT_JOURNAL_PATH", "/srv/./journal.json"}},
       "KELVO_AGENT_JOURNAL_PATH" + common + "/srv/./journal.json" + not_canonical},
      // Readers that always said it their own way keep their sentence for a relative value.
      {{{"KELVO_LEGAL_ACCEPTANCE_PATH", "legal.json"}},
       "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute path"},
      {{{"KELVO_TLS_CA_PATH", "ca.pem"}}, "TLS CA path must be absolute"},
      {{{"KELVO_TLS_CA_PATH", "/etc/../ca.pem"}},
       "KELVO_TLS_CA_PATH" + common + "/etc/../ca.pem" + not_canonical},
      // Each piece of the list, trimmed; blank pieces are no paths.
      {{{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", " /run/a.sock, ,/run/b.sock "}}, std::nullopt},
      {{{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", "/run/a.sock, b.sock"}},
       "KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS" + common + "b.sock is not absolute"},
      // A value that is not text counts as unset for every reader.
      {{{"KELVO_AGENT_STATE_PATH", "rel\xff"}}, std::nullopt},
      // Not a path: the confirmation is compared with the bundle path byte for byte.
      {{{"KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", "out/b.json"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto checked = check_path_environment(env_of(c.env));
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << *c.refusal;
      EXPECT_EQ(checked.error(), CommandError::message(*c.refusal));
    }
  }
}

// In test builds a command that reads a path variable its row does not declare stops there, in
// whichever test reaches the read; other variables and the declared ones read freely.
TEST(PathReadWatch, AnUndeclaredPathReadStopsATestBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto reads = [](std::string_view name) {
    watch_path_reads("status", PathSet{PathVariable::StatePath, PathVariable::JournalPath});
    const EnvLookup env = kelvo_support::environment::process_environment();
    static_cast<void>(env("HOME"));
    static_cast<void>(env("KELVO_AGENT_STATE_PATH"));
    static_cast<void>(env(name));
    std::exit(0);
  };
  EXPECT_EXIT(reads("KELVO_AGENT_JOURNAL_PATH"), ::testing::ExitedWithCode(0), "");
  if (kelvo_support::io_thread::checking()) {
    EXPECT_DEATH(reads("KELVO_TLS_CA_PATH"),
                 "path variable read by a command that does not declare it: KELVO_TLS_CA_PATH by "
                 "status");
  } else {
    EXPECT_EXIT(reads("KELVO_TLS_CA_PATH"), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kelvo_agent
