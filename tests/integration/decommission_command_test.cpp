// Local decommission and `leave` through the real executable; `leave` against the fake hub over
// TLS.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "node_state_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/held_lock.hpp"
#include "support/keyring_session.hpp"
#include "support/needs.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_test::Finished;
using kelvo_test::keyring_session;
using kelvo_test::kNodeId;
using kelvo_test::kOtherNodeId;
using kelvo_test::NodeState;
using kelvo_test::run_agent;
using kelvo_test::slurp;

std::map<std::string, std::string> decommission_env(const NodeState& node) {
  auto env = node.env;
  env["KELVO_DECOMMISSION_CONFIRM_NODE_ID"] = std::string(kNodeId);
  env["KELVO_CONFIRMED_REVOKED_NODE_ID"] = std::string(kNodeId);
  env["KELVO_ALLOW_LOCAL_DECOMMISSION"] = "1";
  env["KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD"] = "1";
  return env;
}

std::string record(bool attestation_removed, bool pending_discarded) {
  const auto word = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return R"({"appOperationsRetired":true,"attestationCustodyRemoved":)" +
         word(attestation_removed) +
         R"(,"bridgeTokenRemoved":false,"credentialPrinted":false,"identityRemoved":true,"node":")" +
         std::string(kNodeId) + R"(","pendingWorkDiscarded":)" + word(pending_discarded) +
         R"(,"serverRevocationPerformed":false,"status":"local-state-decommissioned",)"
         R"("workJournalPresent":false})"
         "\n";
}

// Nothing of the node is left: no state file, journal or attestation files, and no file under
// the directory holds one of its secrets.
void expect_removed(const NodeState& node, const std::string& label) {
  namespace lc = kelvo_agent::attestation_lifecycle;
  for (const fs::path& path :
       {node.state, node.journal, node.dir / lc::kPointerName, node.dir / lc::kSecretName}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << label << ": " << path;
  }
  EXPECT_EQ(node.files_with_secrets(), std::vector<std::string>{}) << label;
}

void expect_no_secret(const Finished& run, const NodeState& node, const std::string& label) {
  for (const std::string* secret : {&node.credential, &node.alternate, &node.attestation_secret}) {
    EXPECT_EQ(run.out.find(*secret), std::string::npos) << label;
    EXPECT_EQ(run.err.find(*secret), std::string::npos) << label;
  }
}

// The keyring item that holds the identity, when the state file points to one.
std::optional<kelvo_support::Uuid> secret_service_item(const NodeState& node) {
  const auto state = boost::json::parse(slurp(node.state));
  if (state.at("schemaVersion") != "kelvo.linux-device-pointer/1") return std::nullopt;
  return kelvo_support::Uuid::parse(std::string_view(state.at("stateReference").as_string()));
}

void expect_item_gone(const NodeState& node, const kelvo_support::Uuid& item,
                      const std::string& label) {
  const auto context = node.context();
  const auto read = context.secrets->read(item);
  ASSERT_FALSE(read.has_value()) << label;
  EXPECT_EQ(read.error(), kelvo_agent::linux_state::CustodyError::Missing) << label;
}

// Cut after each step that changes something; the rerun finishes and reports what it removed
// itself, so a store gone before the rerun no longer counts as removed by it.
void cut_and_resume(const std::string& custody, const std::map<std::string, std::string>& extra) {
  struct Cut {
    int after_step;  // 0: not cut
    bool attestation_removed_by_rerun;
    bool pending_discarded_by_rerun;
  };
  const Cut cuts[] = {{0, true, true},    {7, true, true},    {8, true, true},
                      {10, true, true},   {11, true, false},  {12, true, false},
                      {13, false, false}, {14, false, false}, {15, false, false}};
  for (const Cut& cut : cuts) {
    const std::string label = custody + " cut after step " + std::to_string(cut.after_step);
    NodeState node(custody, extra);
    std::string failure;
    ASSERT_TRUE(node.populate(failure)) << failure;
    auto env = decommission_env(node);
    const auto item = secret_service_item(node);
    if (cut.after_step != 0) {
      auto cut_env = env;
      cut_env["KELVO_TEST_DECOMMISSION_KILL_AFTER_STEP"] = std::to_string(cut.after_step);
      const Finished killed = run_agent({"decommission-local-state"}, cut_env);
      ASSERT_EQ(killed.status, 128 + SIGKILL) << label << killed.err;
      EXPECT_EQ(killed.out, "") << label;
      if (cut.after_step >= 8) {
        EXPECT_NE(slurp(node.state).find("kelvo.agent-decommission-marker/2"), std::string::npos)
            << label;
      }
    }
    const Finished resumed = run_agent({"decommission-local-state"}, env);
    EXPECT_EQ(resumed.status, 0) << label << resumed.err;
    EXPECT_EQ(resumed.out, record(cut.attestation_removed_by_rerun, cut.pending_discarded_by_rerun))
        << label;
    expect_removed(node, label);
    expect_no_secret(resumed, node, label);
    if (item) expect_item_gone(node, *item, label);
  }

  // Cut after the last step: nothing is left, and a rerun has nothing to work on.
  NodeState node(custody, extra);
  std::string failure;
  ASSERT_TRUE(node.populate(failure)) << failure;
  auto env = decommission_env(node);
  env["KELVO_TEST_DECOMMISSION_KILL_AFTER_STEP"] = "16";
  EXPECT_EQ(run_agent({"decommission-local-state"}, env).status, 128 + SIGKILL);
  expect_removed(node, custody + " cut after the last step");
  env.erase("KELVO_TEST_DECOMMISSION_KILL_AFTER_STEP");
  const Finished again = run_agent({"decommission-local-state"}, env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: \"No such file or directory\"\n");
}

TEST(DecommissionCommand, FileCustodyResumesFromEveryCut) { cut_and_resume("headless-file", {}); }

TEST(DecommissionCommand, SecretServiceCustodyResumesFromEveryCut) {
  const auto session = keyring_session();
  KELVO_NEED(session, "no private keyring session at /run/user");
  NodeState probe("secret-service", *session);
  std::string failure;
  ASSERT_TRUE(probe.populate(failure)) << failure;
  ASSERT_TRUE(secret_service_item(probe).has_value());
  cut_and_resume("secret-service", *session);
}

// An item already gone from the keyring is reported once the lookup has confirmed it.
TEST(DecommissionCommand, SecretServiceItemAlreadyAbsentIsReported) {
  const auto session = keyring_session();
  KELVO_NEED(session, "no private keyring session at /run/user");
  NodeState node("secret-service", *session);
  std::string failure;
  ASSERT_TRUE(node.populate(failure)) << failure;
  const auto item = secret_service_item(node);
  ASSERT_TRUE(item.has_value());
  const auto context = node.context();
  ASSERT_TRUE(context.secrets->delete_item(*item).has_value());
  const Finished done = run_agent({"decommission-local-state"}, decommission_env(node));
  ASSERT_EQ(done.status, 0) << done.err;
  const auto split = done.out.find('\n');
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(done.out.substr(0, split + 1),
            R"({"basis":"authenticated-selected-secret-service-lookup","credentialPrinted":false,)"
            R"("event":"linux-custody-absence-confirmed","node":")" +
                std::string(kNodeId) +
                R"(","schemaVersion":"kelvo.agent-contribution-daemon/1",)"
                R"("stateReference":")" +
                item->to_string() + "\"}\n");
  EXPECT_EQ(done.out.substr(split + 1), record(true, true));
  expect_removed(node, "item already absent");
}

TEST(DecommissionCommand, EachRefusalKeepsEverything) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;  // none: unset
    std::function<void(NodeState&)> prepare;
    std::string sentence;
  };
  const std::string other(kOtherNodeId);
  const std::vector<Case> cases = {
      {"switch not exactly 1",
       {{"KELVO_ALLOW_LOCAL_DECOMMISSION", "true"}},
       {},
       "local decommission requires KELVO_ALLOW_LOCAL_DECOMMISSION=1"},
      {"confirmation variable unset",
       {{"KELVO_CONFIRMED_REVOKED_NODE_ID", std::nullopt}},
       {},
       "required environment variable is absent: KELVO_CONFIRMED_REVOKED_NODE_ID"},
      {"journal is the state path",
       {},
       [](NodeState& n) { n.env["KELVO_AGENT_JOURNAL_PATH"] = n.state.string(); },
       "decommission paths must be distinct absolute paths"},
      // Refused with every other command's path check, before decommission looks at it.
      {"relative journal",
       {{"KELVO_AGENT_JOURNAL_PATH", "work-journal.json"}},
       {},
       "KELVO_AGENT_JOURNAL_PATH must be an absolute, canonical path: work-journal.json is not "
       "absolute"},
      {"node confirmation not a UUID",
       {{"KELVO_DECOMMISSION_CONFIRM_NODE_ID", "node"}},
       {},
       "decommission node confirmation must be a UUID"},
      {"revoked confirmation empty",
       {{"KELVO_CONFIRMED_REVOKED_NODE_ID", ""}},
       {},
       "revoked-node confirmation must be a UUID"},
      {"confirmations differ",
       {{"KELVO_CONFIRMED_REVOKED_NODE_ID", other}},
       {},
       "local and server-revocation node confirmations differ"},
      {"pending journal without the discard switch",
       {{"KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD", "yes"}},
       {},
       "refusing local decommission while a work journal is pending"},
      {"journal of another node",
       {},
       [&other](NodeState& n) {
         std::string text = slurp(n.journal);
         for (auto at = text.find(kNodeId); at != std::string::npos; at = text.find(kNodeId)) {
           text.replace(at, kNodeId.size(), other);
         }
         kelvo_test::write_private(n.journal, text);
       },
       "pending work journal belongs to another node"},
      {"marker of another node",
       {},
       [&other](NodeState& n) {
         kelvo_test::write_private(
             n.state, R"({"schemaVersion":"kelvo.agent-decommission-marker/2",)"
                      R"("organizationId":"aaaaaaaa-1111-4111-8111-111111111111","nodeId":")" +
                          other + R"("})");
       },
       "decommission marker does not match the confirmed node"},
      {"identity of another node than both confirmations",
       {{"KELVO_DECOMMISSION_CONFIRM_NODE_ID", other}, {"KELVO_CONFIRMED_REVOKED_NODE_ID", other}},
       [](NodeState& n) { fs::remove(n.journal); },
       "Linux credential custody has a conflicting operation"},
  };
  for (const Case& c : cases) {
    NodeState node;
    std::string failure;
    ASSERT_TRUE(node.populate(failure)) << failure;
    if (c.prepare) c.prepare(node);
    auto env = decommission_env(node);
    for (const auto& [name, value] : c.env) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    const std::string state_before = slurp(node.state);
    const std::string journal_before = slurp(node.journal);
    const Finished refused = run_agent({"decommission-local-state"}, env);
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(refused.err, "Error: \"" + c.sentence + "\"\n") << c.name;
    EXPECT_EQ(slurp(node.state), state_before) << c.name;
    EXPECT_EQ(slurp(node.journal), journal_before) << c.name;
    EXPECT_TRUE(fs::exists(node.dir / kelvo_agent::attestation_lifecycle::kSecretName)) << c.name;
    expect_no_secret(refused, node, c.name);
  }
}

struct LeaveSetup {
  kelvo_test::FakeHub hub;
  NodeState node;
  std::map<std::string, std::string> env;

  LeaveSetup() {
    std::string failure;
    EXPECT_TRUE(node.populate(failure)) << failure;
    kelvo_test::write_private(
        node.dir / "membership.json",
        R"({"schemaVersion":"kelvo.membership/1","citizenship":"worker","hubOrigin":"x",)"
        R"("joinedAt":"2026-12-01T00:00:00Z"})");
    const fs::path ca = node.root.path() / "ca.pem";
    kelvo_test::write_private(ca, hub.ca_pem());
    env = node.env;
    env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
    env["KELVO_TLS_CA_PATH"] = ca.string();
  }

  void answer_left() {
    hub.script({.method = "POST",
                .path = "/v1/agent/leave",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"left","credentials":1,)"
                        R"("sessions":1,"assignments":0,"requeued":0,"exhausted":0})"});
  }

  std::size_t leave_calls() {
    std::size_t calls = 0;
    for (const auto& request : hub.requests()) calls += request.path == "/v1/agent/leave";
    return calls;
  }
};

TEST(LeaveCommand, PrintsTheHubCountsAndLeavesNothingBehind) {
  LeaveSetup setup;
  setup.hub.script(
      {.method = "POST",
       .path = "/v1/agent/leave",
       .status = 202,
       .body = R"({"schemaVersion":"kelvo.contracts/1","status":"already-withdrawn",)"
               R"("credentials":2,"sessions":3,"assignments":4,"requeued":5,"exhausted":6})"});
  const Finished left = run_agent({"leave"}, setup.env);
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out,
            R"({"assignmentsReleased":4,"credentialPrinted":false,"hubCredentialsRevoked":2,)"
            R"("hubSessionsRevoked":3,"identityRemoved":true,"membershipRecordRemoved":true,)"
            R"("nodeId":")" +
                std::string(kNodeId) +
                R"(","pendingWorkDiscarded":true,"requeued":5,)"
                R"("schemaVersion":"kelvo.agent-leave-receipt/1","status":"already-withdrawn"})"
                "\n");
  const auto requests = setup.hub.requests();
  ASSERT_EQ(setup.leave_calls(), 1u);
  for (const auto& request : requests) {
    if (request.path == "/v1/agent/leave") {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + setup.node.credential);
    }
  }
  expect_removed(setup.node, "leave");
  EXPECT_FALSE(fs::exists(setup.node.dir / "membership.json"));
  expect_no_secret(left, setup.node, "leave");

  // The identity is gone, so a second leave stops before the hub.
  const Finished again = run_agent({"leave"}, setup.env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(setup.leave_calls(), 1u);
}

TEST(LeaveCommand, RefusalsBeforeOrAtTheHubChangeNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<kelvo_test::HubAnswer> answer;
    bool hub_down = false;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"extra argument",
       {"leave", "now"},
       std::nullopt,
       false,
       "Error: \"leave accepts no arguments\"\n"},
      {"hub refuses",
       {"leave"},
       kelvo_test::HubAnswer{.method = "POST",
                             .path = "/v1/agent/leave",
                             .status = 403,
                             .body = R"({"code":"node_not_member","message":"no"})"},
       false,
       "Error: \"the hub did not release the node: the control plane rejected the request with "
       "status 403 and code node_not_member (hub "},
      {"hub down",
       {"leave"},
       std::nullopt,
       true,
       // The address asked, then the transport's own words.
       "Error: \"the hub did not release the node: the control-plane request failed: "
       "https://127.0.0.1:9/v1/agent/leave: Failed to connect to 127.0.0.1"},
  };
  for (const Case& c : cases) {
    LeaveSetup setup;
    if (c.answer) setup.hub.script(*c.answer);
    if (c.hub_down) setup.env["KELVO_CONTROL_PLANE_URL"] = "https://127.0.0.1:9";
    const std::string state_before = slurp(setup.node.state);
    const std::string journal_before = slurp(setup.node.journal);
    const Finished refused = run_agent(c.arguments, setup.env);
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    // The transport's text carries how long the attempt took, a refusal the hub's address.
    if (c.answer || c.hub_down) {
      EXPECT_TRUE(refused.err.starts_with(c.err)) << refused.err;
      EXPECT_TRUE(refused.err.ends_with("; nothing was changed on this machine\"\n"))
          << refused.err;
    } else {
      EXPECT_EQ(refused.err, c.err) << c.name;
    }
    EXPECT_EQ(slurp(setup.node.state), state_before) << c.name;
    EXPECT_EQ(slurp(setup.node.journal), journal_before) << c.name;
    EXPECT_TRUE(fs::exists(setup.node.dir / "membership.json")) << c.name;
    expect_no_secret(refused, setup.node, c.name);
  }
}

// A membership record that cannot be removed is not reported as removed: a directory at its name
// is never taken for it.
TEST(LeaveCommand, MembershipRecordThatStaysIsReportedAndFails) {
  LeaveSetup setup;
  setup.answer_left();
  fs::remove(setup.node.dir / "membership.json");
  fs::create_directory(setup.node.dir / "membership.json");
  kelvo_test::write_private(setup.node.dir / "membership.json" / "keep", "x");
  const Finished left = run_agent({"leave"}, setup.env);
  EXPECT_EQ(left.status, 1);
  ASSERT_FALSE(left.out.empty()) << left.err;
  const auto printed = boost::json::parse(left.out);
  EXPECT_EQ(printed.at("membershipRecordRemoved"), false);
  EXPECT_EQ(printed.at("identityRemoved"), true);
  EXPECT_EQ(left.err,
            "Error: \"the node has left, but the membership record beside its identity could "
            "not be removed: " +
                (setup.node.dir / "membership.json").string() + ": Is a directory\"\n");
  expect_removed(setup.node, "membership stays");
}

// An app-operation journal that another process holds makes the removal fail after the hub has
// let the node go. The command says so and names what finishes the removal; a second leave says
// the same instead of a custody error; the named command and variables finish it.
TEST(LeaveCommand, ALocalPartThatFailsAfterTheHubNamesWhatFinishesIt) {
  LeaveSetup setup;
  setup.answer_left();
  const fs::path operations = setup.node.dir / "app-operations";
  fs::create_directory(operations);
  fs::permissions(operations, fs::perms::owner_all, fs::perm_options::replace);
  kelvo_test::write_private(operations / "operations.lock", "kelvo.app-operations-lock/1\n");
  std::optional<kelvo_test::HeldLock> held(std::in_place, operations / "operations.lock");

  const std::string node(kNodeId);
  const std::string finish =
      "finish it on this machine with `lumaveste-agent decommission-local-state`, with "
      "KELVO_AGENT_STATE_PATH and KELVO_AGENT_JOURNAL_PATH as for this leave and "
      "KELVO_ALLOW_LOCAL_DECOMMISSION=1 KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD=1 "
      "KELVO_DECOMMISSION_CONFIRM_NODE_ID=" +
      node + " KELVO_CONFIRMED_REVOKED_NODE_ID=" + node +
      ", then remove membership.json beside the identity";
  const Finished left = run_agent({"leave"}, setup.env);
  EXPECT_EQ(left.status, 1);
  EXPECT_EQ(left.out, "");
  EXPECT_EQ(left.err, "Error: \"the hub has released node " + node +
                          ", but removing its local state failed: app operation journal is still "
                          "in use; " +
                          finish + "\"\n");
  EXPECT_EQ(setup.leave_calls(), 1u);

  const Finished again = run_agent({"leave"}, setup.env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: \"the identity at " + setup.node.state.string() +
                           " was already given up for node " + node +
                           " by a leave or decommission that did not finish removing the local "
                           "state; " +
                           finish + "\"\n");
  EXPECT_EQ(setup.leave_calls(), 1u) << "the hub is not asked again";

  held.reset();
  const Finished finished = run_agent({"decommission-local-state"}, decommission_env(setup.node));
  ASSERT_EQ(finished.status, 0) << finished.err;
  expect_removed(setup.node, "finished by hand");
  expect_no_secret(left, setup.node, "leave");
  expect_no_secret(again, setup.node, "second leave");
}

// A command that takes no arguments refuses any by name, before it reads or writes anything:
// `--help` after an irreversible command neither enrols, rotates, starts a daemon nor removes.
// `status`, which changes nothing, ignores them.
TEST(CommandArguments, ACommandThatTakesNoneRefusesAnyAndChangesNothing) {
  LeaveSetup setup;
  auto env = decommission_env(setup.node);
  env["KELVO_CONTROL_PLANE_URL"] = setup.env["KELVO_CONTROL_PLANE_URL"];
  env["KELVO_TLS_CA_PATH"] = setup.env["KELVO_TLS_CA_PATH"];
  env["KELVO_ENROLLMENT_TOKEN"] = "enrol-token-5c2e1a";
  env["KELVO_WORK_ENABLED"] = "1";
  env["KELVO_CONTRIBUTION_POLICY_PATH"] = (setup.node.dir / "policy.json").string();
  env["KELVO_AGENT_CONTROL_SOCKET_PATH"] = (setup.node.dir / "control.sock").string();
  const std::string state_before = slurp(setup.node.state);
  const std::string journal_before = slurp(setup.node.journal);
  for (const std::string command :
       {"enroll", "run", "rotate-credential", "decommission-local-state", "leave", "run-once"}) {
    const Finished refused = run_agent({command, "--help"}, env);
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.out, "") << command;
    EXPECT_EQ(refused.err, "Error: \"" + command + " accepts no arguments\"\n") << command;
    EXPECT_EQ(slurp(setup.node.state), state_before) << command;
    EXPECT_EQ(slurp(setup.node.journal), journal_before) << command;
    EXPECT_FALSE(fs::exists(setup.node.dir / "control.sock")) << command;
  }
  // `status` changes nothing whatever follows it, so it takes what follows as nothing.
  const Finished plain = run_agent({"status"}, env);
  const Finished extra = run_agent({"status", "extra", "--help"}, env);
  EXPECT_EQ(extra.status, 0) << extra.err;
  EXPECT_EQ(extra.err, "");
  EXPECT_EQ(extra.out, plain.out);
  EXPECT_EQ(slurp(setup.node.state), state_before);
  EXPECT_EQ(slurp(setup.node.journal), journal_before);
  EXPECT_TRUE(setup.hub.requests().empty());
  EXPECT_TRUE(fs::exists(setup.node.dir / "membership.json"));
}

}  // namespace
