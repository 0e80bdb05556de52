#include "agent/decommission/decommission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/seal/seal_keyring.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvo_agent::decommission;
using dc::DecommissionErrorKind;
using kelvo_agent::identity::DecommissionMarker;
using kelvo_support::Uuid;

constexpr std::string_view kNode = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOrganization = "aaaaaaaa-1111-4111-8111-111111111111";

std::string marker_text(std::string_view tag, std::string_view node, std::string_view tail = "") {
  return R"({"schemaVersion":")" + std::string(tag) + R"(","organizationId":")" +
         std::string(kOrganization) + R"(","nodeId":")" + std::string(node) + "\"" +
         std::string(tail) + "}";
}

// A state directory whose custody steps are stand-ins that count their calls: prepare writes
// the marker in place of the state, finish removes the state file.
struct Removal {
  kelvo_test::TempDir root;
  fs::path state = root.path() / "identity.json";
  fs::path journal = root.path() / "work-journal.json";
  int prepared = 0;
  int finished = 0;

  Removal() {
    ::chmod(root.path().c_str(), 0700);
    root.write("identity.json", R"({"schemaVersion":"kelvo.agent-identity/1"})");
  }

  dc::Result<dc::DecommissionFacts> run(bool discard) {
    const dc::PrepareStep prepare = [this](const fs::path& path,
                                           const Uuid& node) -> dc::Result<DecommissionMarker> {
      ++prepared;
      DecommissionMarker marker;
      marker.organization_id = *Uuid::parse(kOrganization);
      marker.node_id = node;
      root.write(path.filename().string(),
                 marker_text("kelvo.agent-decommission-marker/2", node.to_string()));
      return marker;
    };
    const dc::FinishStep finish = [this](const fs::path& path,
                                         const DecommissionMarker&) -> dc::Result<void> {
      ++finished;
      fs::remove(path);
      return {};
    };
    auto held = dc::hold_for_removal(state);
    if (!held)
      return std::unexpected(dc::DecommissionError{DecommissionErrorKind::StateRead, held.error()});
    return dc::decommission_local_state_at(*held, journal, true, discard, kNode, kNode, prepare,
                                           finish);
  }
};

// One process at a time holds the state: a runner (a daemon or a run-once) or a removal. The
// refusal tells the owner what to do, and nothing has changed.
TEST(Decommission, ARemovalAndARunNeverHoldTheStateAtOnce) {
  using kelvo_agent::linux_state::StateHold;
  using kelvo_agent::linux_state::StateRunner;
  Removal removal;
  const std::string before = kelvo_test::slurp(removal.state);
  const auto runner = StateRunner::of_this_process("run", "/run/agent/control.sock");
  {
    auto first = StateHold::for_run(removal.state, runner);
    ASSERT_TRUE(first);
    auto second = StateHold::for_run(removal.state, runner);
    ASSERT_FALSE(second) << "two runs on one state";
    EXPECT_TRUE(second.error().held_elsewhere);
    auto refused = dc::hold_for_removal(removal.state);
    ASSERT_FALSE(refused);
    // The runner here is this very process, which a record never names as another holder.
    EXPECT_EQ(refused.error(), "the node's state at " + removal.state.string() +
                                   " is held by another process (a daemon, a run-once, or a "
                                   "leave or decommission under way): it must end first, as the "
                                   "removal would pull the identity and journal from under it; "
                                   "nothing was changed");
  }
  {
    auto removing = StateHold::for_removal(removal.state);
    ASSERT_TRUE(removing);
    auto run = StateHold::for_run(removal.state, runner);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().held_elsewhere);
  }
  EXPECT_EQ(kelvo_test::slurp(removal.state), before);
  auto facts = removal.run(false);
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(removal.finished, 1);
}

// A refused process names the runner that holds the state as it wrote itself down, but only a
// live process other than itself: a record a runner left behind names nobody.
TEST(Decommission, ARefusalNamesTheLiveRunnerThatHoldsTheState) {
  using kelvo_agent::linux_state::holder_text;
  using kelvo_agent::linux_state::StateHold;
  using kelvo_agent::linux_state::StateRunner;
  struct Case {
    std::string name;
    StateRunner holder;
    std::string named;
  };
  const auto live = static_cast<std::uint64_t>(::getppid());
  // Reaped at once: no process has this id any more.
  const pid_t gone_pid = ::fork();
  if (gone_pid == 0) ::_exit(0);
  ASSERT_GT(gone_pid, 0);
  ASSERT_EQ(::waitpid(gone_pid, nullptr, 0), gone_pid);
  const auto gone = static_cast<std::uint64_t>(gone_pid);
  const std::string tag = "kelvo.agent-state-runner/1";
  const std::string nobody =
      "another process (a daemon, a run-once, or a leave or decommission under way)";
  const Case cases[] = {
      {"a daemon",
       {tag, "run", live, "/run/agent/control.sock"},
       "a daemon (pid " + std::to_string(live) + ", control socket /run/agent/control.sock)"},
      {"a run-once",
       {tag, "run-once", live, std::nullopt},
       "a run-once (pid " + std::to_string(live) + ")"},
      {"a runner that has gone", {tag, "run", gone, "/run/agent/control.sock"}, nobody},
      {"this very process", StateRunner::of_this_process("run", std::nullopt), nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Removal removal;
    auto held = StateHold::for_run(removal.state, c.holder);
    ASSERT_TRUE(held);
    auto refused = StateHold::for_run(removal.state, StateRunner::of_this_process("run-once", {}));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().held_elsewhere);
    EXPECT_EQ(holder_text(refused.error().holder), c.named);
  }
}

// A removal hold that cannot be taken names the hold file and why, and removes nothing.
TEST(Decommission, ARemovalHoldRefusedByItsFileNamesTheFileAndWhy) {
  Removal removal;
  const fs::path hold = removal.root.path() / ".identity.json.daemon.lock";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  auto refused = dc::hold_for_removal(removal.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the node's state at " + removal.state.string() +
                                 " cannot be held for its removal: " + hold.string() +
                                 ": the file is not a regular file; nothing was changed");
  EXPECT_TRUE(fs::exists(removal.state));
}

TEST(Decommission, UnreadableJournalIsGivenUpOnlyOnceTheMarkerStandsAndDiscardIsOn) {
  struct Case {
    std::string name;
    bool marker_present;
    bool discard;
    bool removed;
  };
  const Case cases[] = {{"no marker yet", false, true, false},
                        {"marker, discard off", true, false, false},
                        {"marker, discard on", true, true, true}};
  for (const Case& c : cases) {
    Removal removal;
    removal.root.write("work-journal.json", "{}");
    if (c.marker_present) {
      removal.root.write("identity.json", marker_text("kelvo.agent-decommission-marker/2", kNode));
    }
    auto facts = removal.run(c.discard);
    EXPECT_EQ(facts.has_value(), c.removed) << c.name;
    EXPECT_EQ(fs::exists(removal.journal), !c.removed) << c.name;
    EXPECT_EQ(removal.finished, c.removed ? 1 : 0) << c.name;
    EXPECT_EQ(removal.prepared, 0) << c.name;
    if (facts) {
      EXPECT_TRUE(facts->pending_work_discarded) << c.name;
    } else {
      EXPECT_EQ(facts.error().kind, DecommissionErrorKind::Journal) << c.name;
    }
  }
}

// A private attestation key that cannot be removed stops the run before custody goes, and the
// marker lets the next run finish once the key can go.
TEST(Decommission, AttestationKeyThatStaysStopsBeforeTheFinishAndResumes) {
  namespace lc = kelvo_agent::attestation_lifecycle;
  Removal removal;
  ASSERT_TRUE(lc::mint_software(removal.root.path(), false));
  lc::AttestationPointer pointer;
  pointer.tier = "software-key";
  ASSERT_TRUE(lc::persist_pointer(removal.root.path(), pointer, false));
  const fs::path secret = removal.root.path() / lc::kSecretName;
  fs::remove(secret);
  fs::create_directory(secret);
  removal.root.write(std::string(lc::kSecretName) + "/held", "x");

  auto stopped = removal.run(false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, DecommissionErrorKind::Retirement);
  EXPECT_EQ(removal.finished, 0);
  EXPECT_TRUE(fs::exists(removal.root.path() / lc::kPointerName));

  fs::remove_all(secret);
  auto resumed = removal.run(false);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(removal.prepared, 1);
  EXPECT_EQ(removal.finished, 1);
  EXPECT_FALSE(fs::exists(removal.root.path() / lc::kPointerName));
  EXPECT_FALSE(fs::exists(removal.state));
}

TEST(Decommission, PoolKeyringIsForgottenAndOneThatStaysStopsBeforeTheFinish) {
  namespace keyring = kelvo_agent::seal_keyring;
  keyring::KeyringContext files;
  files.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
    return std::nullopt;
  };
  files.now = [] { return kelvo_support::Timestamp::from_unix(1'800'000'000); };
  Removal removal;
  ASSERT_TRUE(keyring::init(removal.root.path(), files));
  const fs::path pointer = removal.root.path() / keyring::kPointerName;
  const fs::path secret = removal.root.path() / keyring::kSecretName;
  ASSERT_TRUE(fs::exists(pointer));
  ASSERT_TRUE(fs::exists(secret));
  // A secret that cannot be removed keeps the marker, so the key is never left behind unnamed.
  fs::remove(secret);
  fs::create_directory(secret);
  removal.root.write(std::string(keyring::kSecretName) + "/held", "x");

  auto stopped = removal.run(false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, DecommissionErrorKind::Retirement);
  EXPECT_EQ(removal.finished, 0);

  fs::remove_all(secret);
  auto resumed = removal.run(false);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(removal.finished, 1);
  EXPECT_FALSE(fs::exists(pointer));
  EXPECT_FALSE(fs::exists(secret));
}

TEST(Decommission, MarkerReaderTakesOnlyTheCurrentMarker) {
  struct Case {
    std::string name;
    std::string state;
    bool marker;
    bool error;
  };
  const Case cases[] = {
      {"identity", R"({"schemaVersion":"kelvo.agent-identity/1","credential":"x"})", false, false},
      {"older marker", marker_text("kelvo.agent-decommission-marker/1", kNode), false, false},
      {"not JSON", "marker", false, false},
      {"marker", marker_text("kelvo.agent-decommission-marker/2", kNode), true, false},
      {"marker with null reference",
       marker_text("kelvo.agent-decommission-marker/2", kNode, R"(,"stateReference":null)"), true,
       false},
      {"marker with an unknown key",
       marker_text("kelvo.agent-decommission-marker/2", kNode, R"(,"extra":1)"), false, true},
      {"marker without its node",
       R"({"schemaVersion":"kelvo.agent-decommission-marker/2","organizationId":")" +
           std::string(kOrganization) + "\"}",
       false, true},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir root;
    ::chmod(root.path().c_str(), 0700);
    const fs::path state = root.write("identity.json", c.state);
    auto read = dc::try_load_decommission_marker(state);
    ASSERT_EQ(!read.has_value(), c.error) << c.name;
    if (read) {
      EXPECT_EQ(read->has_value(), c.marker) << c.name;
    } else {
      EXPECT_EQ(read.error().kind, DecommissionErrorKind::MarkerUnreadable) << c.name;
    }
  }
}

}  // namespace
