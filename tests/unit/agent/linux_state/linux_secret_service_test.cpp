#include "agent/linux_state/linux_secret_service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/linux_state/linux_state_records.hpp"
#include "custody_fixture.hpp"
#include "fake_secret_service.hpp"
#include "support/keyring_session.hpp"
#include "support/needs.hpp"

namespace {

using namespace kelvo_agent::linux_secret_service;
using kelvo_agent::linux_state::bytes_of;
using kelvo_agent::linux_state::CustodyContext;
using kelvo_test::PrivateTempDir;
using kelvo_test::text_of;
namespace fs = std::filesystem;
namespace ls = kelvo_agent::linux_state;

BusSettings settings_for(const fs::path& runtime_root, std::string address,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  BusSettings settings;
  settings.runtime_root = runtime_root;
  settings.environment = [address](std::string_view name) -> std::optional<std::string> {
    if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
    return std::nullopt;
  };
  settings.limit = limit;
  return settings;
}

// Against the real keyring daemon that the test runner started on the session bus.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("KELVO_TEST_RUNTIME_ROOT");
    KELVO_NEED(root != nullptr, "needs the keyring session of with_keyring.sh");
    runtime_root = root;
    address = "unix:path=" + (runtime_root / std::to_string(::geteuid()) / "bus").native();
  }

  CustodyContext context(const SecretServiceStore& store) {
    auto ctx = kelvo_test::context(store, {{"KELVO_LINUX_DEVICE_CUSTODY", "secret-service"}});
    return ctx;
  }

  fs::path runtime_root;
  std::string address;
  PrivateTempDir tmp;
};

TEST_F(RealKeyring, ItemOperationsConfirmEveryChange) {
  const SecretServiceStore store(settings_for(runtime_root, address));
  const auto reference = Uuid::generate_v4();
  EXPECT_EQ(store.read(reference).error(), CustodyError::Missing);
  EXPECT_EQ(store.replace(reference, bytes_of("x")).error(), CustodyError::Missing);
  EXPECT_TRUE(store.delete_item(reference)) << "nothing to delete is success";

  const std::string full(65536, 'j');
  ASSERT_TRUE(store.create(reference, bytes_of(full)));
  EXPECT_EQ(text_of(store.read(reference).value()), full);
  EXPECT_EQ(store.create(reference, bytes_of("other")).error(), CustodyError::Conflict);
  ASSERT_TRUE(store.replace(reference, bytes_of("{\"v\":2}")));
  EXPECT_EQ(text_of(store.read(reference).value()), "{\"v\":2}");

  const auto lookup = kelvo_test::command_output(
      "secret-tool lookup application kelvo-compute-agent namespace "
      "device-identity state-reference " +
      reference.to_string());
  EXPECT_EQ(lookup, "{\"v\":2}");
  ASSERT_TRUE(store.delete_item(reference));
  EXPECT_EQ(store.read(reference).error(), CustodyError::Missing);

  EXPECT_EQ(store.create(reference, bytes_of(full + "j")).error(), CustodyError::Invalid);
  EXPECT_EQ(store.create(reference, {}).error(), CustodyError::Invalid);
  EXPECT_EQ(store.create(Uuid{}, bytes_of("x")).error(), CustodyError::Invalid);
}

TEST_F(RealKeyring, CustodyStoresSwapsMigratesAndRollsBack) {
  const SecretServiceStore store(settings_for(runtime_root, address));
  const auto ctx = context(store);
  const auto state_dir = tmp.subdir("state");
  const auto recovery = tmp.subdir("recovery");
  const auto state = state_dir / "identity.json";

  ASSERT_TRUE(ls::store(state, kelvo_test::identity('a'), ctx));
  EXPECT_EQ(ls::load(state, ctx).value(), kelvo_test::identity('a'));
  const auto alternate = ls::AlternateCredential::make(
      kelvo_test::identity().node_id, kelvo_test::credential('r'), "2027-01-01T00:00:00Z",
      *kelvo_support::Timestamp::parse_rfc3339("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(ls::set_alternate_with(state, alternate, ctx));
  auto swapped = ls::swap(state, alternate, ctx);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(ls::load(state, ctx).value(), *swapped);
  EXPECT_EQ(ls::load_alternate(state, ctx).value()->credential, kelvo_test::credential('a'));

  std::string printed;
  const auto out = [&](std::string_view line) { printed = line; };
  ASSERT_TRUE(ls::command({"rollback", state.native(), recovery.native()}, out, ctx));
  EXPECT_NE(printed.find(R"("custody":"headless-file")"), std::string::npos);
  EXPECT_EQ(ls::custody_label(state, ctx), "linux-headless-file-0600");
  EXPECT_EQ(ls::load(state, ctx).value(), *swapped);

  ASSERT_TRUE(ls::command({"migrate", state.native(), recovery.native()}, out, ctx));
  EXPECT_EQ(ls::custody_label(state, ctx), "linux-secret-service-local-user-session");
  EXPECT_EQ(ls::load(state, ctx).value(), *swapped);
  const auto pointer = ls::decode<ls::Pointer>(bytes_of(kelvo_test::slurp(state))).value();
  const auto seen = kelvo_test::command_output("secret-tool lookup state-reference " +
                                               pointer.state_reference.to_string());
  EXPECT_NE(seen.find(R"("generation":)"), std::string::npos);

  auto prepared = ls::prepare_decommission(state, kelvo_test::identity().node_id, {}, ctx);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(ls::finish_decommission(state, *prepared, ctx));
  EXPECT_EQ(store.read(pointer.state_reference).error(), CustodyError::Missing);
}

TEST_F(RealKeyring, TheBusAddressMustBeExactlyTheUsersSocket) {
  const std::string bad[] = {address + ",guid=0123456789abcdef0123456789abcdef", "unix:abstract=/x",
                             "unix:path=/tmp/bus", ""};
  for (const auto& candidate : bad) {
    const SecretServiceStore store(settings_for(runtime_root, candidate));
    EXPECT_EQ(store.read(Uuid::generate_v4()).error(), CustodyError::Unavailable) << candidate;
  }
  BusSettings unset = settings_for(runtime_root, address);
  unset.environment = [](std::string_view) { return std::optional<std::string>{}; };
  EXPECT_EQ(SecretServiceStore(unset).read(Uuid::generate_v4()).error(), CustodyError::Unavailable);
}

// A refusal for a Secret Service out of reach says where it was looked for: a bus of another
// session, such as one dbus-run-session starts, is never used.
TEST(SecretServiceBus, WhereTheServiceIsLookedForIsTold) {
  const fs::path root = "/run/user";
  const std::string bus = "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
  const std::string sought = "the Secret Service is looked for only at " + bus;
  const std::string must = ", which DBUS_SESSION_BUS_ADDRESS must name, and it ";
  const struct {
    std::optional<std::string> address;
    std::string told;
  } cases[] = {
      {std::nullopt, sought + must + "is not set"},
      {"unix:path=/tmp/dbus-Q3vT8xKf2a,guid=0123456789abcdef0123456789abcdef",
       sought + must + "names another bus"},
      {bus + ",guid=0123456789abcdef0123456789abcdef", sought + must + "names another bus"},
      {bus, sought},
  };
  for (const auto& c : cases) {
    BusSettings settings = settings_for(root, "");
    settings.environment = [&c](std::string_view name) {
      return name == "DBUS_SESSION_BUS_ADDRESS" ? c.address : std::nullopt;
    };
    EXPECT_EQ(SecretServiceStore(settings).sought_at(), c.told) << c.address.value_or("unset");
  }
}

class FakeService : public ::testing::Test {
 protected:
  PrivateTempDir tmp;
  kelvo_test::PrivateBus bus{tmp.path()};
  kelvo_test::FakeSecretService fake{bus.address()};

  SecretServiceStore store(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return SecretServiceStore(settings_for(bus.runtime_root(), bus.address(), limit));
  }
  void add_item(const Uuid& reference, std::string secret, bool locked = false,
                std::string path = std::string(kelvo_test::FakeSecretService::kCollection) + "/9") {
    fake.locked([&] {
      fake.items[path] = {attributes(reference.to_string()), std::move(secret), locked};
      return 0;
    });
  }
};

TEST_F(FakeService, LockedAndAmbiguousLookupsSendNoChange) {
  const auto reference = Uuid::generate_v4();
  fake.collection_locked = true;
  EXPECT_EQ(store().read(reference).error(), CustodyError::Locked);
  fake.collection_locked = false;

  add_item(reference, "{}", true);
  EXPECT_EQ(store().delete_item(reference).error(), CustodyError::Locked);
  add_item(reference, "{}", false, std::string(kelvo_test::FakeSecretService::kCollection) + "/8");
  EXPECT_EQ(store().create(reference, bytes_of("x")).error(), CustodyError::Ambiguous);
  const auto calls = fake.locked([&] { return fake.calls; });
  for (const auto& member : calls) {
    EXPECT_TRUE(member != "CreateItem" && member != "Delete" && member != "SetSecret") << member;
  }
}

TEST_F(FakeService, ItemsMustMatchExactly) {
  const auto reference = Uuid::generate_v4();
  add_item(reference, "{}", false, "/org/freedesktop/secrets/collection/other/1");
  EXPECT_EQ(store().read(reference).error(), CustodyError::Invalid);
  fake.locked([&] {
    fake.items.clear();
    return 0;
  });

  add_item(reference, "{}");
  fake.locked([&] {
    fake.items.begin()->second.attributes["extra"] = "x";
    return 0;
  });
  EXPECT_EQ(store().read(reference).error(), CustodyError::Invalid);
  fake.locked([&] {
    fake.items.begin()->second.attributes.erase("extra");
    fake.items.begin()->second.content_type = "application/json; charset=utf-8";
    return 0;
  });
  EXPECT_EQ(store().read(reference).error(), CustodyError::Invalid);
  fake.locked([&] {
    fake.items.begin()->second.content_type = "application/json";
    return 0;
  });
  EXPECT_EQ(text_of(store().read(reference).value()), "{}");

  fake.open_session_output = "x";
  EXPECT_EQ(store().read(reference).error(), CustodyError::Invalid);
}

TEST_F(FakeService, PromptsAreRefusedNeverFollowed) {
  fake.create_prompt = "/org/freedesktop/secrets/prompt/1";
  EXPECT_EQ(store().create(Uuid::generate_v4(), bytes_of("x")).error(),
            CustodyError::PromptRequired);
  EXPECT_EQ(require_no_prompt("/", "/").error(), CustodyError::OutcomeUnknown);
  EXPECT_EQ(require_no_prompt("/x", "/p").error(), CustodyError::PromptRequired);
  EXPECT_TRUE(require_no_prompt("/x", "/"));
}

TEST_F(FakeService, AHungCallEndsAtTheLimitAsUnavailableOrUnknown) {
  fake.hang_on = "SearchItems";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store().read(Uuid::generate_v4()).error(), CustodyError::Unavailable);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(6500));

  // A change that never got past its lookup is still a doubt, never a plain failure.
  const auto quick = store(std::chrono::milliseconds(300));
  EXPECT_EQ(quick.create(Uuid::generate_v4(), bytes_of("x")).error(), CustodyError::OutcomeUnknown);
  EXPECT_EQ(quick.delete_item(Uuid::generate_v4()).error(), CustodyError::OutcomeUnknown);
  EXPECT_EQ(quick.read(Uuid::generate_v4()).error(), CustodyError::Unavailable);

  fake.hang_on = "SetSecret";
  const auto reference = Uuid::generate_v4();
  add_item(reference, "{}");
  EXPECT_EQ(quick.replace(reference, bytes_of("{}")).error(), CustodyError::OutcomeUnknown);
}

TEST_F(FakeService, AnswersFromAnotherConnectionAreRefused) {
  const auto reference = Uuid::generate_v4();
  add_item(reference, "{}");
  fake.spoof_on = "GetSecret";
  const auto quick = store(std::chrono::milliseconds(1000));
  EXPECT_EQ(quick.read(reference).error(), CustodyError::Invalid);
  fake.spoof_on = "SetSecret";
  EXPECT_EQ(quick.replace(reference, bytes_of("{}")).error(), CustodyError::OutcomeUnknown);
  std::printf("spoofed send result %d\n", fake.locked([&] { return fake.spoof_result; }));
}

// A bus socket nobody serves: its listener never accepts, so sign-in is never answered, and
// with its backlog full a connect would wait for a place.
class SilentBus {
 public:
  SilentBus(const fs::path& root, int backlog) : runtime_root_(root / "run") {
    const auto dir = runtime_root_ / std::to_string(::geteuid());
    fs::create_directories(dir);
    fs::permissions(runtime_root_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    socket_ = dir / "bus";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, backlog), 0);
  }
  ~SilentBus() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // Takes the backlog's only place.
  void fill_backlog() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fillers_.push_back(fd);
  }
  const fs::path& runtime_root() const { return runtime_root_; }
  std::string address() const { return "unix:path=" + socket_.native(); }

 private:
  fs::path runtime_root_;
  fs::path socket_;
  int listener_ = -1;
  std::vector<int> fillers_;
};

TEST(SecretServiceLimit, ConnectingAndSigningInCountAgainstTheLimit) {
  for (const bool full : {false, true}) {
    PrivateTempDir tmp;
    // A backlog of none holds one waiting connection; the next connect has to wait.
    SilentBus bus(tmp.path(), full ? 0 : 64);
    if (full) bus.fill_backlog();
    const SecretServiceStore store(
        settings_for(bus.runtime_root(), bus.address(), std::chrono::milliseconds(300)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.read(Uuid::generate_v4()).error(), CustodyError::Unavailable) << full;
    EXPECT_EQ(store.create(Uuid::generate_v4(), bytes_of("x")).error(),
              CustodyError::OutcomeUnknown)
        << full;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << full;
  }
}

}  // namespace
