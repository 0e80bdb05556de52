#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/identity/identity_file.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/linux_state/linux_state_records.hpp"
#include "custody_fixture.hpp"

namespace {

using namespace kelvo_agent::linux_state;
using kelvo_test::Environment;
using kelvo_test::FileSecretStore;
using kelvo_test::slurp;
using kelvo_test::PrivateTempDir;
using kelvo_test::text_of;
namespace fs = std::filesystem;

const Environment kHeadless{{"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}};
const Environment kSecretService{{"KELVO_LINUX_DEVICE_CUSTODY", "secret-service"}};

class CustodyStore : public ::testing::Test {
 protected:
  PrivateTempDir tmp;
  fs::path state_dir = tmp.subdir("state");
  fs::path state = state_dir / "identity.json";
  FileSecretStore secrets{tmp.subdir("items")};
  CustodyContext headless = kelvo_test::context(secrets, kHeadless);
  CustodyContext desktop = kelvo_test::context(secrets, kSecretService);

  Envelope stored_envelope() {
    const auto bytes = slurp(state);
    auto envelope = decode<Envelope>(bytes_of(bytes));
    if (envelope) return std::move(*envelope);
    auto pointer = decode<Pointer>(bytes_of(bytes)).value();
    return decode<Envelope>(bytes_of(*secrets.content(pointer.state_reference))).value();
  }

  AlternateCredential alternate(char seed, std::string expires = "2027-01-01T00:00:00Z") {
    return AlternateCredential::make(kelvo_test::identity().node_id, kelvo_test::credential(seed),
                                     std::move(expires),
                                     *Timestamp::parse_rfc3339("2026-01-01T00:00:00Z"));
  }
};

TEST_F(CustodyStore, StoresAndLoadsOnEitherBackend) {
  const auto identity = kelvo_test::identity();
  for (const auto* ctx : {&headless, &desktop}) {
    fs::remove(state);
    ASSERT_TRUE(store(state, identity, *ctx));
    EXPECT_EQ(load(state, *ctx).value(), identity);
    EXPECT_EQ(stored_envelope().generation, 1u);
    EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(store(state, identity, *ctx).error(), CustodyError::Conflict);
  }
  EXPECT_TRUE(slurp(state).starts_with(
      R"({"schemaVersion":"kelvo.linux-device-pointer/1","backend":"secret-service")"));
  EXPECT_EQ(custody_label(state, desktop), "linux-secret-service-local-user-session");
}

TEST_F(CustodyStore, BackendChoice) {
  struct Case {
    Environment env;
    std::optional<Backend> backend;  // none: Invalid
  };
  const Case cases[] = {
      {{}, Backend::HeadlessFile},
      {{{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}}, Backend::SecretService},
      {{{"XDG_SESSION_TYPE", "wayland"}}, Backend::SecretService},
      {{{"DISPLAY", ""}}, Backend::HeadlessFile},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, Backend::SecretService},
      {{{"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}, {"DISPLAY", ":0"}}, Backend::HeadlessFile},
      {{{"KELVO_LINUX_DEVICE_CUSTODY", "file"}}, std::nullopt},
      {{{"KELVO_LINUX_DEVICE_CUSTODY", ""}}, std::nullopt},
      {{{"KELVO_LINUX_DEVICE_CUSTODY", "\xff"}, {"DISPLAY", ":0"}}, Backend::SecretService},
  };
  for (const auto& c : cases) {
    fs::remove(state);
    fs::remove(state_dir / ".identity.json.custody.lock");
    const auto ctx = kelvo_test::context(secrets, c.env);
    auto stored = store(state, kelvo_test::identity(), ctx);
    if (!c.backend) {
      EXPECT_EQ(stored.error(), CustodyError::Invalid);
      EXPECT_FALSE(fs::exists(state_dir / ".identity.json.custody.lock")) << "nothing is opened";
      continue;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored_envelope().pointer.backend, *c.backend);
  }
}

TEST_F(CustodyStore, RefusesAPendingIdentityAndAnInvalidOne) {
  auto record = kelvo_test::identity();
  record.credential_state = kelvo_agent::identity::CredentialState::PendingActivation;
  record.previous_credential = kelvo_test::credential('p');
  record.previous_credential_expires_at = "2029-01-01T00:00:00Z";
  EXPECT_EQ(store(state, record, headless).error(), CustodyError::Invalid);
  record = kelvo_test::identity();
  record.credential = "x";
  EXPECT_EQ(store(state, record, headless).error(), CustodyError::Invalid);
  EXPECT_FALSE(fs::exists(state));
}

// A failed Secret Service store must leave nothing that names a missing item: the next store
// has to succeed instead of finding a stale pointer.
TEST_F(CustodyStore, FailedSecretServiceStoreLeavesNoPointer) {
  for (auto failure :
       {CustodyError::Locked, CustodyError::Unavailable, CustodyError::PromptRequired}) {
    secrets.fail_create = failure;
    EXPECT_EQ(store(state, kelvo_test::identity(), desktop).error(), failure);
    EXPECT_FALSE(fs::exists(state));
  }
  secrets.fail_create.reset();
  ASSERT_TRUE(store(state, kelvo_test::identity(), desktop));
  EXPECT_EQ(load(state, desktop).value(), kelvo_test::identity());

  fs::remove(state);
  secrets.fail_read = CustodyError::Unavailable;
  EXPECT_EQ(store(state, kelvo_test::identity(), desktop).error(), CustodyError::OutcomeUnknown);
}

TEST_F(CustodyStore, LegacyFileIsReadAndTurnedIntoAnEnvelopeByAChange) {
  kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
  EXPECT_EQ(load(state, headless).value(), kelvo_test::identity());
  EXPECT_FALSE(load_alternate(state, headless).value());
  EXPECT_EQ(custody_label(state, headless), "linux-legacy-file-0600-migration-available");

  kelvo_test::write_file(state_dir / "identity.alternate.json", "{}");
  EXPECT_EQ(load(state, headless).error(), CustodyError::Invalid);
  kelvo_test::write_file(state_dir / "identity.alternate.json",
                         kelvo_support::json::write(alternate('r')));
  EXPECT_EQ(load_alternate(state, headless).value(), alternate('r'));
  // A sibling file may hold the record's array form: its five values in key order.
  const auto r = alternate('r');
  kelvo_test::write_file(state_dir / "identity.alternate.json",
                         "[\"" + r.schema_version + "\",\"" + r.node_id.to_string() + "\",\"" +
                             r.credential + "\",\"" + r.credential_expires_at + "\",\"" +
                             r.retained_at + "\"]");
  EXPECT_EQ(load_alternate(state, headless).value(), r);

  EXPECT_EQ(set_alternate_with(state, alternate('s'), headless).value(), true);
  const auto envelope = stored_envelope();
  EXPECT_EQ(envelope.generation, 2u);
  EXPECT_EQ(envelope.alternate, alternate('s'));
  EXPECT_EQ(custody_label(state, headless), "linux-headless-file-0600");
}

TEST_F(CustodyStore, ReplaceFollowsTheTransitionRules) {
  ASSERT_TRUE(store(state, kelvo_test::identity('a'), headless));
  auto rotating = kelvo_test::identity('b');
  rotating.credential_state = kelvo_agent::identity::CredentialState::PendingActivation;
  rotating.previous_credential = kelvo_test::credential('a');
  rotating.previous_credential_expires_at = "2030-01-01T00:00:00Z";
  ASSERT_TRUE(replace(state, rotating, std::nullopt, headless));
  EXPECT_EQ(stored_envelope().generation, 2u);
  EXPECT_EQ(replace(state, rotating, std::nullopt, headless).error(), CustodyError::Conflict);
  auto broken = kelvo_test::identity('c');
  broken.credential_expires_at = "later";
  EXPECT_EQ(replace(state, broken, std::nullopt, headless).error(), CustodyError::Invalid);
  ASSERT_TRUE(replace(state, kelvo_test::identity('b'), std::nullopt, headless));
  EXPECT_EQ(load(state, headless).value(), kelvo_test::identity('b'));
  EXPECT_EQ(stored_envelope().generation, 3u);

  // Naming an expected credential requires it to be the retained alternate.
  const auto swap_target = kelvo_test::identity('d');
  EXPECT_EQ(replace(state, swap_target, swap_target.credential, headless).error(),
            CustodyError::Conflict);
  ASSERT_TRUE(set_alternate_with(state, alternate('d'), headless));
  EXPECT_TRUE(replace(state, swap_target, swap_target.credential, headless));
}

TEST_F(CustodyStore, SwapExchangesTheActiveCredentialForTheAlternate) {
  ASSERT_TRUE(store(state, kelvo_test::identity('a'), desktop));
  ASSERT_TRUE(set_alternate_with(state, alternate('r'), desktop));
  auto differing = alternate('r');
  differing.retained_at = "2026-01-01T00:00:01Z";
  EXPECT_EQ(swap(state, differing, desktop).error(), CustodyError::Conflict);
  auto expired_ctx = kelvo_test::context(secrets, kSecretService,
                                         *Timestamp::parse_rfc3339("2027-01-01T00:00:00Z"));
  EXPECT_EQ(swap(state, alternate('r'), expired_ctx).error(), CustodyError::Invalid);

  auto swapped = swap(state, alternate('r'), desktop);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->credential, kelvo_test::credential('r'));
  EXPECT_EQ(swapped->credential_expires_at, "2027-01-01T00:00:00Z");
  const auto envelope = stored_envelope();
  EXPECT_EQ(envelope.generation, 3u);
  EXPECT_EQ(envelope.identity, *swapped);
  EXPECT_EQ(envelope.alternate->credential, kelvo_test::credential('a'));
  EXPECT_EQ(envelope.alternate->credential_expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(envelope.alternate->retained_at, "2026-06-01T00:00:00Z");
}

TEST_F(CustodyStore, SwapRefusesAPendingIdentity) {
  ASSERT_TRUE(store(state, kelvo_test::identity('a'), headless));
  ASSERT_TRUE(set_alternate_with(state, alternate('r'), headless));
  auto rotating = kelvo_test::identity('b');
  rotating.credential_state = kelvo_agent::identity::CredentialState::PendingActivation;
  rotating.previous_credential = kelvo_test::credential('a');
  rotating.previous_credential_expires_at = "2030-01-01T00:00:00Z";
  ASSERT_TRUE(replace(state, rotating, std::nullopt, headless));
  EXPECT_EQ(swap(state, alternate('r'), headless).error(), CustodyError::Conflict);
}

TEST_F(CustodyStore, AlternateOfAnotherNodeIsRefusedAndClearingAnswersWhetherOneWasHeld) {
  ASSERT_TRUE(store(state, kelvo_test::identity(), headless));
  auto foreign = alternate('r');
  foreign.node_id = Uuid::generate_v4();
  EXPECT_EQ(set_alternate_with(state, foreign, headless).error(), CustodyError::Invalid);
  EXPECT_EQ(set_alternate_with(state, std::nullopt, headless).value(), false);
  EXPECT_EQ(stored_envelope().generation, 2u);
  ASSERT_TRUE(set_alternate_with(state, alternate('r'), headless));
  EXPECT_EQ(kelvo_agent::credential_lifecycle::delete_alternate(state, headless).value(), true);
  EXPECT_FALSE(load_alternate(state, headless).value());
}

TEST_F(CustodyStore, StateFileFormsThatAreRefused) {
  auto envelope = Envelope{};
  envelope.identity = kelvo_test::identity();
  envelope.pointer = Pointer::make(envelope.identity, Backend::SecretService);
  const auto envelope_text = text_of(encode(envelope).value());

  kelvo_test::write_file(state, envelope_text);  // an envelope that claims the Secret Service
  EXPECT_EQ(load(state, headless).error(), CustodyError::Invalid);

  auto pointer = envelope.pointer;
  pointer.backend = Backend::HeadlessFile;
  kelvo_test::write_file(state, text_of(encode(pointer).value()));
  EXPECT_EQ(load(state, headless).error(), CustodyError::Invalid);

  kelvo_test::write_file(state, text_of(encode(envelope.pointer).value()));
  EXPECT_EQ(load(state, headless).error(), CustodyError::Missing);  // no item yet
  auto other = envelope;
  other.pointer.node_id = Uuid::generate_v4();
  secrets.put(envelope.pointer.state_reference, text_of(encode(other).value()));
  EXPECT_EQ(load(state, headless).error(), CustodyError::Invalid);
  secrets.put(envelope.pointer.state_reference, envelope_text);
  EXPECT_EQ(load(state, headless).value(), kelvo_test::identity());
}

TEST_F(CustodyStore, MaximumGenerationCanBeLoadedButNotChanged) {
  Envelope envelope;
  envelope.identity = kelvo_test::identity();
  envelope.pointer = Pointer::make(envelope.identity, Backend::HeadlessFile);
  envelope.generation = std::numeric_limits<std::uint64_t>::max();
  kelvo_test::write_file(state, text_of(encode(envelope).value()));
  EXPECT_TRUE(load(state, headless));
  EXPECT_EQ(set_alternate_with(state, std::nullopt, headless).error(), CustodyError::Invalid);
}

TEST_F(CustodyStore, MigrationMarkerStopsEveryOperation) {
  ASSERT_TRUE(store(state, kelvo_test::identity(), headless));
  kelvo_test::write_file(state_dir / ".identity.json.custody-migration.json", "{}");
  const auto recovery = CustodyError::RecoveryRequired;
  EXPECT_EQ(load(state, headless).error(), recovery);
  EXPECT_EQ(load_alternate(state, headless).error(), recovery);
  EXPECT_EQ(read_state_bytes(state, headless).error(), recovery);
  EXPECT_EQ(store(state, kelvo_test::identity(), headless).error(), recovery);
  EXPECT_EQ(replace(state, kelvo_test::identity('b'), std::nullopt, headless).error(), recovery);
  EXPECT_EQ(swap(state, alternate('r'), headless).error(), recovery);
  EXPECT_EQ(set_alternate_with(state, std::nullopt, headless).error(), recovery);
  EXPECT_EQ(prepare_decommission(state, kelvo_test::identity().node_id, {}, headless).error(),
            recovery);
  EXPECT_EQ(custody_label(state, headless), "linux-custody-unreadable");
}

TEST_F(CustodyStore, LoadWaitsForAnotherHolderOfTheLockThenConflicts) {
  ASSERT_TRUE(store(state, kelvo_test::identity(), headless));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((state_dir / ".identity.json.custody.lock").c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::usleep(1'500'000);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(load(state, headless).error(), CustodyError::Conflict);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(load(state, headless));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(CustodyStore, ReadStateBytesAndTheLockFileRules) {
  kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
  EXPECT_EQ(text_of(read_state_bytes(state, headless).value()),
            kelvo_support::json::write(kelvo_test::identity()));
  EXPECT_FALSE(fs::exists(state_dir / ".identity.json.custody.lock"))
      << "observing creates no lock";
  EXPECT_EQ(read_state_bytes(state_dir / "absent.json", headless).error(), CustodyError::Missing);
  kelvo_test::write_file(state_dir / ".identity.json.custody.lock", "x");
  EXPECT_EQ(load(state, headless).error(), CustodyError::Invalid);
}

TEST_F(CustodyStore, DecommissionOfHeadlessAndLegacyCustodyMakesNoSecretServiceCall) {
  kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
  kelvo_test::write_file(state_dir / "identity.alternate.json",
                         kelvo_support::json::write(alternate('r')));
  secrets.fail_read = CustodyError::Unavailable;  // any call would fail the steps
  const auto node = kelvo_test::identity().node_id;
  EXPECT_EQ(prepare_decommission(state, Uuid::generate_v4(), {}, headless).error(),
            CustodyError::Conflict);
  EXPECT_EQ(prepare_decommission(state, node, ExpectedScope{node, node}, headless).error(),
            CustodyError::Conflict);
  EXPECT_EQ(load(state, headless).value(), kelvo_test::identity());

  auto prepared = prepare_decommission(state, node, {}, headless);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->marker.state_reference);
  EXPECT_FALSE(prepared->item_absent);
  EXPECT_EQ(slurp(state), kelvo_support::json::write(prepared->marker));
  EXPECT_EQ(load(state, headless).error(), CustodyError::Invalid);
  EXPECT_EQ(custody_label(state, headless), "linux-custody-unreadable");
  EXPECT_EQ(prepare_decommission(state, node, {}, headless).error(), CustodyError::Invalid);

  auto other = *prepared;
  other.marker.state_reference = Uuid::generate_v4();
  EXPECT_EQ(finish_decommission(state, other, headless).error(), CustodyError::Conflict);
  EXPECT_TRUE(fs::exists(state));
  ASSERT_TRUE(finish_decommission(state, *prepared, headless));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(state_dir / "identity.alternate.json"));
  EXPECT_EQ(finish_decommission(state, *prepared, headless).error(), CustodyError::Missing);
}

TEST_F(CustodyStore, DecommissionOfSecretServiceCustody) {
  ASSERT_TRUE(store(state, kelvo_test::identity(), desktop));
  const auto pointer = decode<Pointer>(bytes_of(slurp(state))).value();
  const auto node = kelvo_test::identity().node_id;
  auto prepared = prepare_decommission(state, node, {}, desktop);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->marker.state_reference, pointer.state_reference);
  EXPECT_FALSE(prepared->item_absent);
  ASSERT_TRUE(finish_decommission(state, *prepared, desktop));
  EXPECT_FALSE(secrets.content(pointer.state_reference));
  EXPECT_FALSE(fs::exists(state));

  // An item already gone is reported, and the finish still succeeds.
  ASSERT_TRUE(store(state, kelvo_test::identity(), desktop));
  const auto second = decode<Pointer>(bytes_of(slurp(state))).value();
  ASSERT_TRUE(secrets.delete_item(second.state_reference));
  prepared = prepare_decommission(state, node, {}, desktop);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->item_absent);
  EXPECT_TRUE(finish_decommission(state, *prepared, desktop));

  // A fresh identity in place of the marker is left alone.
  ASSERT_TRUE(store(state, kelvo_test::identity(), headless));
  EXPECT_EQ(finish_decommission(state, *prepared, headless).error(), CustodyError::Invalid);
  EXPECT_TRUE(load(state, headless));
}

TEST_F(CustodyStore, ServiceReceiptIsCreatedNewInAPrivateDirectory) {
  const std::string full(16384, 'r');
  ASSERT_TRUE(create_service_receipt(state_dir / "receipt", bytes_of(full)));
  EXPECT_EQ(slurp(state_dir / "receipt"), full);
  EXPECT_EQ(create_service_receipt(state_dir / "receipt", bytes_of("x")).error(),
            CustodyError::Unavailable);
  EXPECT_EQ(slurp(state_dir / "receipt"), full);
  EXPECT_EQ(create_service_receipt(state_dir / "r2", bytes_of(full + "r")).error(),
            CustodyError::Invalid);
  EXPECT_EQ(create_service_receipt(state_dir / "r2", {}).error(), CustodyError::Invalid);
  const auto open_dir = tmp.subdir("open", fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_EQ(create_service_receipt(open_dir / "r", bytes_of("x")).error(), CustodyError::Invalid);
  EXPECT_EQ(custody_label(std::nullopt, headless), "linux-custody-not-configured");
  EXPECT_EQ(custody_label(state_dir / "absent", headless), "linux-custody-unreadable");
}

}  // namespace

namespace {

using kelvo_agent::identity::load_identity;
using kelvo_agent::identity::read_identity_state_bytes;
using kelvo_agent::identity::replace_identity;

TEST_F(CustodyStore, IdentityFileAccessPassesCustodyMessagesOn) {
  const auto missing = load_identity(state, headless);
  EXPECT_EQ(missing.error().message(), "Linux credential custody item is missing");
  const auto absent = read_identity_state_bytes(state, headless);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().not_found());

  ASSERT_TRUE(store(state, kelvo_test::identity('a'), headless));
  EXPECT_EQ(load_identity(state, headless).value(), kelvo_test::identity('a'));
  // A swap needs an expected credential, which this road never gives.
  EXPECT_EQ(replace_identity(state, kelvo_test::identity('b'), headless).error().message(),
            "Linux credential custody has a conflicting operation");
  auto broken = kelvo_test::identity('a');
  broken.schema_version = "kelvo.agent-identity/2";
  EXPECT_EQ(replace_identity(state, broken, headless).error().custody, CustodyError::Invalid);
  EXPECT_TRUE(read_identity_state_bytes(state, headless));
}

}  // namespace
