// `linux-custody` on a host without a Secret Service (no session bus, or only the bus of
// dbus-run-session, which is never used), through the real executable and the fake hub: a
// migration is refused with nothing written, saying where the Secret Service was looked for,
// and one whose
// Secret Service went away after its marker was written is undone by the command its refusal
// names; run-once and leave work after either.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/linux_state/linux_state.hpp"
#include "node_state_fixture.hpp"
#include "support/agent_path.hpp"
#include "support/fake_hub.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"

namespace {
namespace custody_migration_test {

namespace fs = std::filesystem;
namespace ls = kelvo_agent::linux_state;
using kelvo_test::Finished;
using kelvo_test::kAgent;

const std::string kToken = "enrol-token-7d41c9";

// Answers the first look-up, as a reachable Secret Service with no such item would, and is gone
// from then on: what a keyring that stops between the check and the move looks like.
class VanishingStore final : public ls::DeviceSecretStore {
 public:
  std::expected<void, ls::CustodyError> create(const kelvo_support::Uuid&,
                                               std::span<const std::uint8_t>) const override {
    return std::unexpected(ls::CustodyError::Unavailable);
  }
  std::expected<void, ls::CustodyError> delete_item(const kelvo_support::Uuid&) const override {
    return std::unexpected(ls::CustodyError::Unavailable);
  }
  std::expected<kelvo_support::SecretBytes, ls::CustodyError> read(
      const kelvo_support::Uuid&) const override {
    if (reads_++ == 0) return std::unexpected(ls::CustodyError::Missing);
    return std::unexpected(ls::CustodyError::Unavailable);
  }
  std::expected<void, ls::CustodyError> replace(const kelvo_support::Uuid&,
                                                std::span<const std::uint8_t>) const override {
    return std::unexpected(ls::CustodyError::Unavailable);
  }

 private:
  mutable int reads_ = 0;
};

class NoSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(ca_path) << hub.ca_pem();
    fs::create_directory(home);
    fs::create_directory(recovery);
    ::chmod(recovery.c_str(), 0700);
    env = node.env;
    // No session bus: the Secret Service cannot be reached at all.
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = home.string();
    env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
    env["KELVO_TLS_CA_PATH"] = ca_path.string();
    env["KELVO_WORK_ENABLED"] = "1";
    env["KELVO_OS_VERSION"] = "Debian 12";
    env["KELVO_MEMORY_BYTES"] = "17179869184";
    env["KELVO_STORAGE_AVAILABLE_BYTES"] = "107374182400";
    hub.credential_mode("{}");
    hub.script({.method = "POST", .path = "/v1/agent/assignments/claim", .status = 204});
    auto enrolling = env;
    enrolling["KELVO_ENROLLMENT_TOKEN"] = kToken;
    const Finished enrolled = kelvo_test::run_agent({"enroll"}, enrolling);
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  }

  Finished agent(const std::vector<std::string>& words,
                 const std::map<std::string, std::string>& extra = {}) {
    auto merged = env;
    for (const auto& [name, value] : extra) merged[name] = value;
    return kelvo_test::run_agent(words, merged);
  }
  Finished custody(const std::string& verb) {
    return agent({"linux-custody", verb, node.state.string(), recovery.string()});
  }
  fs::path marker() const { return node.dir / ".identity.json.custody-migration.json"; }

  // run-once takes the identity and asks the hub; leave gives it up.
  void expect_run_once_and_leave_work() {
    const Finished once = agent({"run-once"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.out.find(R"("reason":"no-compatible-assignment","status":"available")"),
              std::string::npos)
        << once.out;
    std::size_t claims = 0;
    for (const auto& request : hub.requests())
      claims += request.path == "/v1/agent/assignments/claim";
    EXPECT_EQ(claims, 1u) << "run-once asked the hub for work with the node's credential";
    const Finished left = agent({"leave"});
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_NE(left.out.find(R"("status":"left")"), std::string::npos) << left.out;
  }

  kelvo_test::FakeHub hub;
  kelvo_test::NodeState node;
  fs::path ca_path = node.root.path() / "ca.pem";
  fs::path home = node.root.path() / "home";
  fs::path recovery = node.root.path() / "recovery";
  std::map<std::string, std::string> env;
};

// The refusal says where the Secret Service was looked for: with no session bus named, and in a
// session of dbus-run-session, whose own bus is never used.
TEST_F(NoSecretService, MigrateIsRefusedWithNothingWrittenAndTheNodeGoesOn) {
  const std::string before = kelvo_test::slurp(node.state);
  const std::string sought =
      "Linux credential custody is unavailable: the Secret Service is "
      "looked for only at unix:path=/run/user/" +
      std::to_string(::geteuid()) + "/bus, which DBUS_SESSION_BUS_ADDRESS must name, and it ";
  const Finished refused = custody("migrate");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: \"" + sought + "is not set\"\n");

  const fs::path session = "/usr/bin/dbus-run-session";
  KELVO_NEED(fs::exists(session), "needs dbus-run-session");
  const Finished in_session =
      kelvo_test::run_process(session,
                              {session.string(), "--", kelvo_test::kAgent.string(), "linux-custody",
                               "migrate", node.state.string(), recovery.string()},
                              env);
  EXPECT_EQ(in_session.status, 1) << in_session.err;
  EXPECT_EQ(in_session.out, "");
  // The session's own bus daemon may speak on standard error first.
  EXPECT_TRUE(in_session.err.ends_with("\nError: \"" + sought + "names another bus\"\n") ||
              in_session.err == "Error: \"" + sought + "names another bus\"\n")
      << in_session.err;

  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::is_empty(recovery)) << "no credentials copied out for a move that cannot happen";
  EXPECT_EQ(kelvo_test::slurp(node.state), before);
  expect_run_once_and_leave_work();
}

TEST_F(NoSecretService, AMoveWhoseSecretServiceWentAwayIsUndoneByTheNamedCommand) {
  const std::string before = kelvo_test::slurp(node.state);
  const VanishingStore store;
  auto context = node.context();
  context.secrets = &store;
  const auto stopped = ls::command(
      {"migrate", node.state.string(), recovery.string()}, [](std::string_view) {}, context);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(fs::exists(marker()));

  const std::string named_migrate = "`lumaveste-agent linux-custody migrate " +
                                    node.state.string() + " " + recovery.string() + "`";
  const std::string named_rollback = "`lumaveste-agent linux-custody rollback " +
                                     node.state.string() + " " + recovery.string() + "`";
  const std::string way_out = "a move into the Secret Service did not finish (recorded in " +
                              marker().string() + "); finish it with " + named_migrate +
                              " once the Secret Service can be reached, or undo it with " +
                              named_rollback;
  EXPECT_EQ(stopped.error().message(), "Linux credential custody is unavailable; " + way_out);

  // Every command that needs the identity says what to run.
  const std::string held =
      "Linux credential custody migration requires explicit reconciliation: " + way_out;
  const std::vector<std::vector<std::string>> commands = {
      {"run-once"},
      {"leave"},
      {"benchmark-once"},
      {"home-leave-revoke"},
      {"attest", "enroll", "--confirm", "11111111-2222-4333-8444-555555555555"},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0]);
    const Finished refused = agent(words, {{"KELVO_ALLOW_BENCHMARK_SESSION", "1"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(held), std::string::npos) << refused.err;
  }

  // Finishing needs the Secret Service, still out of reach: refused, the marker kept, and the
  // same way out named again.
  const Finished unfinished = custody("migrate");
  EXPECT_EQ(unfinished.status, 1);
  EXPECT_EQ(unfinished.out, "");
  EXPECT_EQ(unfinished.err,
            "Error: \"Linux credential custody is unavailable: the Secret Service "
            "is looked for only at unix:path=/run/user/" +
                std::to_string(::geteuid()) +
                "/bus, which DBUS_SESSION_BUS_ADDRESS must name, and it is not "
                "set; " +
                way_out + "\"\n");
  EXPECT_TRUE(fs::exists(marker()));

  const Finished undone = custody("rollback");
  ASSERT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(undone.err, "");
  EXPECT_NE(undone.out.find(R"({"backupContainsCredentials":true,"custody":"headless-file",)"),
            std::string::npos)
      << undone.out;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(kelvo_test::slurp(node.state), before);
  expect_run_once_and_leave_work();
}

}  // namespace custody_migration_test
}  // namespace
