// The Home leave commands through the real executable, against the fake hub over TLS.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/agent_path.hpp"
#include "support/crypto.hpp"
#include "support/fake_hub.hpp"
#include "support/hex.hpp"
#include "support/run_process.hpp"
#include "support/slurp.hpp"

namespace {

namespace fs = std::filesystem;

using kelvo_test::Finished;
using kelvo_test::run_agent;
using kelvo_test::slurp;

// A Home identity in headless-file custody beside its membership record, and the fake hub over
// TLS that lets it leave.
struct HomeNode {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path home = root.path() / "home";
  fs::path state = home / "identity.json";
  std::map<std::string, std::string> env;
  kelvo_agent::identity::IdentityRecord identity;
  std::string state_bytes;
  std::string digest;

  HomeNode() {
    hub.script({.method = "POST",
                .path = "/v1/agent/leave",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"left","credentials":1,)"
                        R"("sessions":0,"assignments":0,"requeued":0,"exhausted":0})"});
    fs::create_directory(home);
    ::chmod(home.c_str(), 0700);
    std::ofstream(home / "membership.json")
        << R"({"schemaVersion":"kelvo.membership/1","citizenship":"home","hubOrigin":"x",)"
           R"("joinedAt":"2026-12-01T00:00:00Z"})";
    ::chmod((home / "membership.json").c_str(), 0600);
    const fs::path ca = root.path() / "ca.pem";
    std::ofstream(ca) << hub.ca_pem();
    ::chmod(ca.c_str(), 0600);
    env = {
        {"KELVO_AGENT_STATE_PATH", state.string()},
        {"KELVO_AGENT_JOURNAL_PATH", (home / "work-journal.json").string()},
        {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
        {"KELVO_TLS_CA_PATH", ca.string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_HOME_LEAVE_WORKER", R"({"pid":77,"started":"mark"})"},
    };
    auto context = kelvo_agent::linux_state::CustodyContext::production();
    context.environment = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    identity.organization_id = *kelvo_support::Uuid::parse("11111111-1111-4111-8111-111111111111");
    identity.pool_id = *kelvo_support::Uuid::parse("22222222-2222-4222-8222-222222222222");
    identity.node_id = *kelvo_support::Uuid::parse("33333333-3333-4333-8333-333333333333");
    identity.credential =
        std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
        "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, 'a');
    identity.credential_expires_at = "2030-01-01T00:00:00Z";
    if (!kelvo_agent::linux_state::store(state, identity, context)) {
      throw std::runtime_error("the Home identity could not be stored");
    }
    state_bytes = slurp(state);
    digest = kelvo_support::hex::encode(kelvo_support::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(state_bytes.data()), state_bytes.size())));
    env["KELVO_HOME_LEAVE_NODE_ID"] = identity.node_id.to_string();
    env["KELVO_HOME_LEAVE_POOL_ID"] = identity.pool_id.to_string();
    env["KELVO_HOME_LEAVE_IDENTITY_DIGEST"] = digest;
  }
};

// With `interrupted`, a local decommission cut after its marker stands comes before the finish,
// which takes it up from the marker.
void revoke_then_finish(bool interrupted) {
  HomeNode node;
  auto& hub = node.hub;
  const fs::path& home = node.home;
  const fs::path& state = node.state;
  const auto& env = node.env;
  const auto& identity = node.identity;
  const std::string& state_bytes = node.state_bytes;
  const std::string& digest = node.digest;

  const Finished inspected_before = run_agent({"home-leave-inspect"}, env);
  ASSERT_EQ(inspected_before.status, 0) << inspected_before.err;
  EXPECT_EQ(boost::json::parse(inspected_before.out).at("revocationConfirmed"), false);

  const Finished revoked = run_agent({"home-leave-revoke"}, env);
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  const auto printed = boost::json::parse(revoked.out);
  EXPECT_EQ(printed.at("resumed"), false);
  EXPECT_EQ(printed.at("scope").at("identityDigest"), boost::json::value(digest));
  EXPECT_TRUE(fs::exists(home / ("home-leave-revocation-" + digest + ".json")));

  const Finished again = run_agent({"home-leave-revoke"}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(boost::json::parse(again.out).at("resumed"), true);
  std::size_t calls = 0;
  for (const auto& request : hub.requests()) calls += request.path == "/v1/agent/leave";
  EXPECT_EQ(calls, 1u);

  const Finished inspected = run_agent({"home-leave-inspect"}, env);
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(boost::json::parse(inspected.out).at("revocationConfirmed"), true);

  // Finish with other worker evidence removes nothing; with the recorded one it removes the
  // identity and the membership record and completes the operation.
  auto other_worker = env;
  other_worker["KELVO_HOME_LEAVE_WORKER"] = R"({"pid":78,"started":"mark"})";
  const Finished refused = run_agent({"home-leave-finish"}, other_worker);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: \"Original Home worker evidence changed\"\n");
  EXPECT_EQ(slurp(state), state_bytes);

  if (interrupted) {
    auto cut = env;
    cut["KELVO_DECOMMISSION_CONFIRM_NODE_ID"] = identity.node_id.to_string();
    cut["KELVO_CONFIRMED_REVOKED_NODE_ID"] = identity.node_id.to_string();
    cut["KELVO_ALLOW_LOCAL_DECOMMISSION"] = "1";
    cut["KELVO_TEST_DECOMMISSION_KILL_AFTER_STEP"] = "8";
    ASSERT_EQ(run_agent({"decommission-local-state"}, cut).status, 128 + SIGKILL);
    ASSERT_NE(slurp(state).find("kelvo.agent-decommission-marker/2"), std::string::npos);
  }
  const Finished finished = run_agent({"home-leave-finish"}, env);
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out,
            R"({"credentialPrinted":false,"filesAndReceiptsRetained":true,"hubDataRetained":true,)"
            R"("identityRemoved":true,"membershipRecordRemoved":true,)"
            R"("node":"33333333-3333-4333-8333-333333333333","operatorCustodyRetained":true,)"
            R"("revocationConfirmed":true,"status":"home-left"})"
            "\n");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(home / "membership.json"));
  EXPECT_TRUE(fs::exists(home / ("home-leave-revocation-" + digest + ".completed.json")));
  EXPECT_EQ(finished.out.find(identity.credential), std::string::npos);

  const Finished extra = run_agent({"home-leave-revoke", "now"}, {});
  EXPECT_EQ(extra.err, "Error: \"Home leave commands accept no arguments\"\n");
}

TEST(HomeLeaveCommands, RevokeOverTlsThenInspectAndFinish) { revoke_then_finish(false); }

TEST(HomeLeaveCommands, FinishTakesUpAnInterruptedDecommission) { revoke_then_finish(true); }

TEST(HomeLeaveCommands, AHubRefusalIsToldAsASentenceAndNoProofIsWritten) {
  HomeNode node;
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/leave",
                   .status = 403,
                   .body = R"({"code":"forbidden"})"});
  const Finished refused = run_agent({"home-leave-revoke"}, node.env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: \"the control plane rejected the request with status 403 and code forbidden "
            "(hub " +
                node.hub.base_url() + "/)\"\n");
  EXPECT_FALSE(fs::exists(node.home / ("home-leave-revocation-" + node.digest + ".json")));
  EXPECT_TRUE(fs::exists(node.home / ("home-leave-revocation-" + node.digest + ".attempt.json")));
  EXPECT_EQ(slurp(node.state), node.state_bytes);
}

// The sync of the Home state directory fails, as on a disk that stopped taking writes, through
// a library preloaded into the executable: the attempt record is made but may not survive a
// crash, so the hub is never asked, and the record is withdrawn so that a later run may ask it.
// A proof in the same doubt fails the revocation too, so its caller never goes on to the finish;
// it stays, and a later revocation resumes from it without asking the hub again.
TEST(HomeLeaveCommands, ARecordWhoseDirectorySyncFailsStopsTheStepAfterIt) {
  HomeNode node;
  auto faulty = node.env;
  faulty["LD_PRELOAD"] = KELVO_DIRECTORY_SYNC_FAULT_SHIM;
  faulty["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  faulty["KELVO_TEST_FAILED_SYNC_DIRECTORY"] = fs::canonical(node.home).string();
  const fs::path attempt = node.home / ("home-leave-revocation-" + node.digest + ".attempt.json");
  const fs::path proof = node.home / ("home-leave-revocation-" + node.digest + ".json");
  const auto leave_calls = [&node] {
    std::size_t calls = 0;
    for (const auto& request : node.hub.requests()) calls += request.path == "/v1/agent/leave";
    return calls;
  };

  const Finished doubted = run_agent({"home-leave-revoke"}, faulty);
  EXPECT_EQ(doubted.status, 1);
  EXPECT_EQ(doubted.out, "");
  EXPECT_NE(doubted.err.find("may not survive a crash: its directory could not be synced"),
            std::string::npos)
      << doubted.err;
  EXPECT_EQ(leave_calls(), 0U);
  EXPECT_FALSE(fs::exists(attempt));
  EXPECT_FALSE(fs::exists(proof));
  EXPECT_EQ(slurp(node.state), node.state_bytes);

  // The attempt record's sync passes, the proof's fails.
  faulty["KELVO_TEST_FAILED_SYNC_AFTER"] = "1";
  const Finished confirmed = run_agent({"home-leave-revoke"}, faulty);
  EXPECT_EQ(confirmed.status, 1);
  EXPECT_EQ(confirmed.out, "");
  EXPECT_NE(confirmed.err.find(proof.string() + " may not survive a crash"), std::string::npos)
      << confirmed.err;
  EXPECT_EQ(leave_calls(), 1U);
  EXPECT_TRUE(fs::exists(attempt));
  EXPECT_TRUE(fs::exists(proof));

  const Finished resumed = run_agent({"home-leave-revoke"}, node.env);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(boost::json::parse(resumed.out).at("resumed"), true);
  EXPECT_EQ(leave_calls(), 1U);
}

}  // namespace
