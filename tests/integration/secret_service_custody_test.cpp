// Enrolment, join, heartbeat-once and credential rotation through the real executable with the
// identity in the desktop Secret Service: a real keyring daemon on a private session bus, found
// where the agent looks for it (with_user_bus.sh).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/daemon_receipt.hpp"
#include "agent/enrollment/credential_rotation.hpp"
#include "agent/linux_state/linux_secret_service.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_records.hpp"
#include "agent_core/client/client.hpp"
#include "support/base64.hpp"
#include "support/enrolment_bed.hpp"
#include "support/fake_hub.hpp"
#include "support/json_record.hpp"
#include "support/keyring_session.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = kelvo_agent::linux_state;
using kelvo_test::Finished;

const std::string kToken = "enrol-token-5c81d2";
const std::string kInvitation = "kelvo_invite_v1_" + std::string(43, 'K');
const std::string kReferral = "kelvo_referral_v1_" + std::string(43, 'S');
const std::string kPool = "3b241101-e2bb-4255-8caf-4136c566a962";

std::string join_code(const std::string& url, const std::string& ca_pem) {
  const std::string json =
      boost::json::serialize(boost::json::object{{"schemaVersion", "kelvo.join-code/1"},
                                                 {"controlPlaneUrl", url},
                                                 {"poolId", kPool},
                                                 {"invitationToken", kInvitation},
                                                 {"expiresAt", "2030-01-01T00:00:00Z"},
                                                 {"caCertificatePem", ca_pem}});
  return "kelvo-join-v1." + kelvo_support::base64::encode_url(
                                {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

// Forwards to the real keyring, except that an envelope carrying an alternate is not written.
class NoAlternateStore final : public ls::DeviceSecretStore {
 public:
  std::expected<void, ls::CustodyError> create(
      const kelvo_support::Uuid& reference, std::span<const std::uint8_t> secret) const override {
    return real_.create(reference, secret);
  }
  std::expected<void, ls::CustodyError> delete_item(
      const kelvo_support::Uuid& reference) const override {
    return real_.delete_item(reference);
  }
  std::expected<kelvo_support::SecretBytes, ls::CustodyError> read(
      const kelvo_support::Uuid& reference) const override {
    return real_.read(reference);
  }
  std::expected<void, ls::CustodyError> replace(
      const kelvo_support::Uuid& reference, std::span<const std::uint8_t> secret) const override {
    const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
    const bool carries_alternate = text.find("\"alternate\":{") != std::string_view::npos ||
                                   text.find("\"alternate\":[") != std::string_view::npos;
    if (carries_alternate) return std::unexpected(ls::CustodyError::Unavailable);
    return real_.replace(reference, secret);
  }

 private:
  kelvo_agent::linux_secret_service::SecretServiceStore real_;
};

// The real keyring, gone from the moment an item is to be created: a keyring that stops between
// the migration's check and its move.
class GoneAtCreateStore final : public ls::DeviceSecretStore {
 public:
  std::expected<void, ls::CustodyError> create(const kelvo_support::Uuid&,
                                               std::span<const std::uint8_t>) const override {
    gone_ = true;
    return std::unexpected(ls::CustodyError::Unavailable);
  }
  std::expected<void, ls::CustodyError> delete_item(
      const kelvo_support::Uuid& reference) const override {
    if (gone_) return std::unexpected(ls::CustodyError::Unavailable);
    return real_.delete_item(reference);
  }
  std::expected<kelvo_support::SecretBytes, ls::CustodyError> read(
      const kelvo_support::Uuid& reference) const override {
    if (gone_) return std::unexpected(ls::CustodyError::Unavailable);
    return real_.read(reference);
  }
  std::expected<void, ls::CustodyError> replace(
      const kelvo_support::Uuid& reference, std::span<const std::uint8_t> secret) const override {
    if (gone_) return std::unexpected(ls::CustodyError::Unavailable);
    return real_.replace(reference, secret);
  }

 private:
  kelvo_agent::linux_secret_service::SecretServiceStore real_;
  mutable bool gone_ = false;
};

class SecretServiceCustody : public ::testing::Test, protected kelvo_test::EnrolmentBed {
 protected:
  SecretServiceCustody()
      : EnrolmentBed(kPool, {{"KELVO_LINUX_DEVICE_CUSTODY", "secret-service"},
                             {"DBUS_SESSION_BUS_ADDRESS", kelvo_test::user_bus_address()}}) {}

  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    KELVO_NEED(std::getenv("KELVO_TEST_RUNTIME_ROOT") != nullptr && bus != nullptr &&
                   bus == kelvo_test::user_bus_address(),
               "needs the user bus session of with_user_bus.sh");
  }

  void TearDown() override {
    expect_no_output_holds({"kelvo_device_v1_", kToken, kInvitation, kReferral,
                            join_code(hub.base_url(), hub.ca_pem())});
  }

  // The state file names the keyring item and holds no secret of its own.
  ls::Pointer pointer_of(const fs::path& path) {
    const auto text = kelvo_test::read_file(path);
    EXPECT_EQ(text.find("kelvo_device_v1_"), std::string::npos);
    auto pointer = kelvo_support::json::read<ls::Pointer>(text);
    if (!pointer) throw std::runtime_error("the state file is no custody pointer: " + text);
    return *pointer;
  }

  // What secret-tool finds under the item's attributes: its label, never printed here.
  std::string keyring_item(const ls::Pointer& pointer) {
    std::string command = "secret-tool search --all";
    for (const auto& [key, value] :
         kelvo_agent::linux_secret_service::attributes(pointer.state_reference.to_string())) {
      command += " '" + key + "' '" + value + "'";
    }
    return kelvo_test::command_output(command + " 2>&1");
  }
};

TEST_F(SecretServiceCustody, EnrolHeartbeatAndRotateKeepTheIdentityInTheKeyring) {
  const Finished enrolled = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken}});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const auto pointer = pointer_of(state);
  EXPECT_EQ(pointer.backend, ls::Backend::SecretService);
  const auto identity = ls::load(state).value();
  EXPECT_EQ(identity.node_id, pointer.node_id);
  EXPECT_EQ(enrolled.out, R"({"credentialPrinted":false,"nodeId":")" +
                              identity.node_id.to_string() + R"(","statePath":")" + state.string() +
                              R"(","status":"pending-administrator-admission"})" + "\n");
  EXPECT_NE(keyring_item(pointer).find("label = Kelvo Compute Agent device identity"),
            std::string::npos)
      << "secret-tool does not see the item";
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Authorization"));

  // heartbeat-once loads the identity from the keyring and the hub takes its credential.
  const Finished beat = heartbeat();
  ASSERT_EQ(beat.status, 0) << beat.err;
  const auto after_beat = hub.requests();
  ASSERT_GE(after_beat.size(), 2u);
  EXPECT_EQ(after_beat.back().header("Authorization"), "Bearer " + identity.credential);

  const Finished rotated = agent({"rotate-credential"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find(R"("alternateRetained":true)"), std::string::npos) << rotated.out;
  const auto committed = ls::load(state).value();
  EXPECT_NE(committed.credential, identity.credential);
  EXPECT_EQ(committed.credential_state, kelvo_agent::identity::CredentialState::Active);
  const auto alternate = ls::load_alternate(state).value();
  ASSERT_TRUE(alternate);
  EXPECT_EQ(alternate->credential, identity.credential);
  EXPECT_EQ(pointer_of(state), pointer) << "the item is changed in place";
  EXPECT_EQ(heartbeat().status, 0);
}

TEST_F(SecretServiceCustody, JoinStoresTheIdentityInTheKeyring) {
  const fs::path ca_out = dir.path() / "joined-ca.pem";
  const Finished joined =
      agent({"join"},
            {{"KELVO_JOIN_CA_OUTPUT_PATH", ca_out.string()}, {"KELVO_REFERRAL_TOKEN", kReferral}},
            join_code(hub.base_url(), hub.ca_pem()) + "\n");
  ASSERT_EQ(joined.status, 0) << joined.err;
  const auto pointer = pointer_of(state);
  EXPECT_EQ(pointer.backend, ls::Backend::SecretService);
  const auto identity = ls::load(state).value();
  EXPECT_EQ(
      joined.out,
      R"({"admissionVerified":true,"caPath":")" + ca_out.string() +
          R"(","citizenship":"home","codePrinted":false,"controlPlaneUrl":")" + hub.base_url() +
          R"(","credentialPrinted":false,"guestProfile":null,"nodeId":")" +
          identity.node_id.to_string() + R"(","organizationId":")" +
          identity.organization_id.to_string() + R"(","poolId":")" + kPool +
          R"(","referralBound":null,"referralTokenPresented":true,"schemaVersion":"kelvo.agent-join/1","statePath":")" +
          state.string() + R"(","status":"joined","workClaimed":false,"workEnabled":false})" +
          "\n");
  EXPECT_NE(keyring_item(pointer).find("label = Kelvo Compute Agent device identity"),
            std::string::npos);
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find(R"("referralToken":")" + kReferral), std::string::npos);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + identity.credential);
  EXPECT_EQ(kelvo_test::read_file(ca_out), hub.ca_pem());
  EXPECT_TRUE(fs::exists(dir.path() / "membership.json"));
  EXPECT_EQ(heartbeat().status, 0);
}

TEST_F(SecretServiceCustody, AnAlternateTheStoreRefusesIsReportedAndTheRotationCommits) {
  ASSERT_EQ(agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken}}).status, 0);
  const auto original = ls::load(state).value();

  const NoAlternateStore store;
  kelvo_agent::credential_rotation::RotationContext context;
  context.custody.secrets = &store;
  std::ostringstream events;
  context.emit = [&events](std::string_view event, const boost::json::object& fields) {
    kelvo_agent::daemon_receipt(event, fields, events);
  };
  auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(hub.base_url(), false,
                                                                          hub.ca_pem());
  ASSERT_TRUE(client);
  std::optional<std::expected<kelvo_agent::credential_rotation::RotationOutcome, std::string>>
      result;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, kelvo_agent::credential_rotation::rotate_credential_with(state, *client, context),
      [&result](std::exception_ptr, auto outcome) { result = std::move(outcome); });
  io.run();
  ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");

  EXPECT_EQ(events.str(), R"({"error":")" +
                              std::string(ls::message(ls::CustodyError::Unavailable)) +
                              R"(","event":"credential-alternate-not-retained",)"
                              R"("schemaVersion":"kelvo.agent-contribution-daemon/1"})" +
                              "\n");
  EXPECT_FALSE((*result)->alternate_retained);
  EXPECT_NE(kelvo_agent::credential_rotation::rotation_record(**result).find(
                R"("alternateRetained":false)"),
            std::string::npos);
  const auto committed = ls::load(state).value();
  EXPECT_EQ(committed, (*result)->committed);
  EXPECT_NE(committed.credential, original.credential);
  EXPECT_EQ(committed.credential_state, kelvo_agent::identity::CredentialState::Active);
  EXPECT_FALSE(ls::load_alternate(state).value());
  EXPECT_EQ(heartbeat().status, 0) << "the hub takes the committed credential";
}

// A migration whose keyring went away after its marker was written holds every command, which
// names the way out; once the keyring is back, the named command finishes the move.
TEST_F(SecretServiceCustody, AMigrationStoppedByTheKeyringGoingAwayIsFinishedByTheNamedCommand) {
  const Finished enrolled = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken},
                                               {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const auto identity = ls::load(state).value();
  const fs::path recovery = dir.path() / "recovery";
  fs::create_directory(recovery);
  fs::permissions(recovery, fs::perms::owner_all, fs::perm_options::replace);

  const GoneAtCreateStore store;
  auto context = ls::CustodyContext::production();
  context.secrets = &store;
  const auto stopped = ls::command(
      {"migrate", state.string(), recovery.string()}, [](std::string_view) {}, context);
  ASSERT_FALSE(stopped);
  const fs::path marker = dir.path() / ".identity.json.custody-migration.json";
  ASSERT_TRUE(fs::exists(marker));
  const std::string way_out = "a move into the Secret Service did not finish (recorded in " +
                              marker.string() +
                              "); finish it with `lumaveste-agent linux-custody migrate " +
                              state.string() + " " + recovery.string() +
                              "` once the Secret Service can be reached, or undo it with "
                              "`lumaveste-agent linux-custody rollback " +
                              state.string() + " " + recovery.string() + "`";
  EXPECT_EQ(stopped.error().message(), "Linux credential custody is unavailable; " + way_out);

  const Finished held = heartbeat();
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("Linux credential custody migration requires explicit reconciliation: " +
                          way_out),
            std::string::npos)
      << held.err;

  const Finished finished = agent({"linux-custody", "migrate", state.string(), recovery.string()});
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_NE(finished.out.find(R"({"backupContainsCredentials":true,"custody":"secret-service",)"),
            std::string::npos)
      << finished.out;
  EXPECT_FALSE(fs::exists(marker));
  const auto pointer = pointer_of(state);
  EXPECT_EQ(pointer.backend, ls::Backend::SecretService);
  EXPECT_NE(keyring_item(pointer).find("label = Kelvo Compute Agent device identity"),
            std::string::npos);
  EXPECT_EQ(ls::load(state).value(), identity);
  EXPECT_EQ(heartbeat().status, 0) << "the hub takes the moved credential";
}

// A rollback killed once its envelope was written, then the keyring out of reach or its item
// gone: the undo puts no pointer back over the envelope and names finishing the rollback, which
// brings the node back without the keyring; run-once and leave then work.
TEST_F(SecretServiceCustody, AStoppedRollbackWhoseKeyringIsGoneIsFinishedNotUndone) {
  kelvo_test::HubAnswer no_work;
  no_work.method = "POST";
  no_work.path = "/v1/agent/assignments/claim";
  no_work.status = 204;
  hub.script(no_work);
  enum class Gone { BusOutOfReach, ItemRemoved };
  int round = 0;
  for (const auto gone : {Gone::BusOutOfReach, Gone::ItemRemoved}) {
    SCOPED_TRACE(gone == Gone::BusOutOfReach ? "the bus out of reach" : "the item removed");
    const Finished enrolled = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken},
                                                 {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    const auto identity = ls::load(state).value();
    const fs::path recovery = dir.path() / ("recovery-" + std::to_string(round++));
    fs::create_directory(recovery);
    fs::permissions(recovery, fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> migrate = {"linux-custody", "migrate", state.string(),
                                              recovery.string()};
    const std::vector<std::string> rollback = {"linux-custody", "rollback", state.string(),
                                               recovery.string()};
    const Finished migrated = agent(migrate);
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    const auto pointer = pointer_of(state);

    const pid_t child = ::fork();
    if (child == 0) {
      auto killing = ls::CustodyContext::production();
      killing.migration_checkpoint = [](ls::MigrationStep reached) {
        if (reached == ls::MigrationStep::StateWritten) ::kill(::getpid(), SIGKILL);
      };
      (void)ls::command(
          {rollback.begin() + 1, rollback.end()}, [](std::string_view) {}, killing);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const fs::path marker = dir.path() / ".identity.json.custody-migration.json";
    ASSERT_TRUE(fs::exists(marker));
    const std::string written = kelvo_test::read_file(state);
    ASSERT_NE(written.find(R"("backend":"headless-file")"), std::string::npos);

    Env without = env;
    without["KELVO_AGENT_JOURNAL_PATH"] = (dir.path() / "work-journal.json").string();
    without["KELVO_WORK_ENABLED"] = "1";
    without["KELVO_OS_VERSION"] = "Debian 12";
    without["KELVO_MEMORY_BYTES"] = "17179869184";
    without["KELVO_STORAGE_AVAILABLE_BYTES"] = "107374182400";
    std::string refusal;
    if (gone == Gone::BusOutOfReach) {
      without.erase("DBUS_SESSION_BUS_ADDRESS");
      refusal =
          "Linux credential custody is unavailable: the Secret Service is looked for only "
          "at " +
          kelvo_test::user_bus_address() +
          ", which DBUS_SESSION_BUS_ADDRESS must name, and it is not set";
    } else {
      std::string clear = "secret-tool clear";
      for (const auto& [key, value] :
           kelvo_agent::linux_secret_service::attributes(pointer.state_reference.to_string())) {
        clear += " '" + key + "' '" + value + "'";
      }
      kelvo_test::command_output(clear + " 2>&1");
      ASSERT_EQ(keyring_item(pointer), "") << "the item is gone";
      refusal = "Linux credential custody item is missing";
    }
    const auto named = [&](std::string_view verb) {
      return "`lumaveste-agent linux-custody " + std::string(verb) + " " + state.string() + " " +
             recovery.string() + "`";
    };

    const Finished undone = run_kept(migrate, without);
    EXPECT_EQ(undone.status, 1);
    EXPECT_EQ(undone.out, "");
    EXPECT_EQ(undone.err,
              "Error: \"" + refusal +
                  "; a move out of the Secret Service did not finish (recorded in " +
                  marker.string() +
                  ") and is not undone: the state file already holds the identity, and the "
                  "pointer goes back only to a Secret Service item that reads back as the "
                  "backup; finish it with " +
                  named("rollback") + "\"\n");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(kelvo_test::read_file(state), written) << "the envelope stays";
    const Finished held = run_kept({"run-once"}, without);
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.err.find("Linux credential custody migration requires explicit "
                            "reconciliation: a move out of the Secret Service did not finish"),
              std::string::npos)
        << held.err;

    const Finished finished = run_kept(rollback, without);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_NE(finished.out.find(R"({"backupContainsCredentials":true,"custody":"headless-file",)"),
              std::string::npos)
        << finished.out;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(ls::load(state).value(), identity);

    const Finished once = run_kept({"run-once"}, without);
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.out.find(R"("reason":"no-compatible-assignment","status":"available")"),
              std::string::npos)
        << once.out;
    const auto seen = hub.requests();
    const auto claim = std::find_if(seen.rbegin(), seen.rend(), [](const auto& request) {
      return request.path == "/v1/agent/assignments/claim";
    });
    ASSERT_NE(claim, seen.rend());
    EXPECT_EQ(claim->header("Authorization"), "Bearer " + identity.credential);
    const Finished left = run_kept({"leave"}, without);
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_NE(left.out.find(R"("status":"left")"), std::string::npos) << left.out;
    EXPECT_FALSE(fs::exists(state));
  }
}

}  // namespace
