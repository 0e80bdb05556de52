#include "theater_policy/file_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_theater_policy {
namespace {

namespace fs = std::filesystem;

PolicyInput choices(std::string label = "Den") {
  PolicyInput policy;
  policy.media_destination_grants = {
      {DestinationKind::Gateway, "http://10.0.0.2:8090", "Gate",
       MediaRoute::GatewayPlaintextSegments},
      {DestinationKind::Device, "d1", std::move(label), MediaRoute::GatewayPlaintextSegments}};
  return policy;
}

std::string card_of(const PolicyInput& policy) {
  return render_card(*normalize_policy(policy)).sha256;
}

fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions(); }

struct Store {
  kelvo_test::TempDir root;
  fs::path directory = root.path() / "config/theater";
  FileStore store{directory};

  PolicyResult<PolicyView> commit(const PolicyVersion& seen, const PolicyInput& policy) const {
    return store.commit(seen, policy, card_of(policy), true);
  }
};

TEST(FileStore, FirstCommitMakesAPrivateStoreAndLaterOnesSwapOnTheVersion) {
  Store s;
  const auto absent = s.store.read();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->configured);
  EXPECT_FALSE(fs::exists(s.root.path() / "config")) << "a read creates nothing";

  const auto first = s.commit(PolicyVersion{}, choices());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->version.revision, 1u);
  EXPECT_EQ(perms_of(s.root.path() / "config"), fs::perms::owner_all);
  EXPECT_EQ(perms_of(s.directory), fs::perms::owner_all);
  const auto lock = s.directory / "theater-policy.lock";
  EXPECT_EQ(fs::file_size(lock), 28u);
  EXPECT_EQ(perms_of(lock), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(perms_of(s.directory / "policy.json"), fs::perms::owner_read | fs::perms::owner_write);
  const auto read = s.store.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, first->version);
  EXPECT_EQ(read->policy, *normalize_policy(choices()));

  // Spacing and order differ from the previewed choices; the card digest is the same.
  auto reordered = choices("  Den ");
  std::swap(reordered.media_destination_grants[0], reordered.media_destination_grants[1]);
  const auto second = s.store.commit(first->version, reordered, card_of(choices()), true);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->version.revision, 2u);
  EXPECT_EQ(s.commit(first->version, choices("Hall")).error(),
            PolicyError("theater_policy_stale",
                        "the Theater permission record changed; review the current choices"));
  EXPECT_EQ(s.store.preview(first->version, choices()).error().code, "theater_policy_stale");
  EXPECT_TRUE(s.store.preview(second->version, choices()));
}

TEST(FileStore, CommitRefusesBeforeTouchingTheStore) {
  Store s;
  const auto upper = std::string(64, 'A');
  struct Case {
    std::string digest;
    bool acknowledged;
    PolicyError error;
  };
  const Case cases[] = {
      {upper,
       false,
       {"theater_policy_acknowledgement_required",
        "the rendered Theater permission card must be acknowledged"}},
      {upper,
       true,
       {"theater_policy_card_stale", "the permission card digest is not a lowercase sha256"}},
      {"sha256:" + card_of(choices()),
       true,
       {"theater_policy_card_stale", "the permission card digest is not a lowercase sha256"}},
      {card_of(choices("Hall")),
       true,
       {"theater_policy_card_stale", "the permission choices differ from the acknowledged card"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.store.commit(PolicyVersion{}, choices(), c.digest, c.acknowledged).error(), c.error)
        << c.digest;
  }
  EXPECT_FALSE(fs::exists(s.root.path() / "config"));
  EXPECT_EQ(FileStore("relative/theater").read().error().message,
            "the Theater policy directory must be absolute");
}

TEST(FileStore, BrokenStoresStayBrokenForReadAndCommit) {
  struct Case {
    std::string name;
    void (*breakage)(const fs::path& directory);
    PolicyError error;
  };
  const Case cases[] = {
      {"lock with an extra byte",
       [](const fs::path& d) { std::ofstream(d / "theater-policy.lock", std::ios::app) << "x"; },
       {"theater_policy_unsafe_path",
        "the Theater policy file must be a bounded mode-0600 ordinary single-link file owned by "
        "this user"}},
      {"lock with other contents",
       [](const fs::path& d) {
         std::ofstream(d / "theater-policy.lock", std::ios::trunc)
             << "kelvo.theater-policy-lock/2\n";
       },
       {"theater_policy_unsafe_path", "the permanent policy lock has unexpected contents"}},
      {"lock readable by others",
       [](const fs::path& d) {
         fs::permissions(d / "theater-policy.lock", fs::perms::others_read, fs::perm_options::add);
       },
       {"theater_policy_unsafe_path",
        "the Theater policy file must be a bounded mode-0600 ordinary single-link file owned by "
        "this user"}},
      {"record without lock",
       [](const fs::path& d) { fs::remove(d / "theater-policy.lock"); },
       {"theater_policy_invalid", "the policy exists without its permanent lock file"}},
      {"lock without record",
       [](const fs::path& d) { fs::remove(d / "policy.json"); },
       {"theater_policy_invalid", "the initialized policy record is missing"}},
  };
  for (const auto& c : cases) {
    Store s;
    const auto first = s.commit(PolicyVersion{}, choices());
    ASSERT_TRUE(first);
    c.breakage(s.directory);
    EXPECT_EQ(s.store.read().error(), c.error) << c.name;
    EXPECT_EQ(s.commit(first->version, choices("Hall")).error(), c.error) << c.name;
  }
}

TEST(FileStore, KeepsTheIncarnationAndStopsAtTheLastRevision) {
  Store s;
  ASSERT_TRUE(s.commit(PolicyVersion{}, choices()));
  const auto incarnation = kelvo_support::Uuid::parse("9b2d3c4e-5f60-4a7b-8c9d-0e1f2a3b4c5d");
  const auto plant = [&](std::uint64_t revision, std::optional<kelvo_support::Uuid> id) {
    PolicyRecord record{.schema_version = std::string(id ? kRecordV2 : kRecordV1),
                        .revision = revision,
                        .recovery_incarnation_id = id,
                        .policy = *normalize_policy(choices())};
    ASSERT_TRUE(
        replace_record(s.directory, s.directory / "policy.json", *serialize_record(record)));
  };
  plant(7, incarnation);
  const auto seven = s.store.read();
  ASSERT_TRUE(seven);
  ASSERT_TRUE(s.commit(seven->version, choices("Hall")));
  const auto kept = read_configured(s.directory / "policy.json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->view.version.revision, 8u);
  EXPECT_EQ(kept->recovery_incarnation_id, incarnation);

  plant(kMaxSafeInteger, std::nullopt);
  const auto last = s.store.read();
  ASSERT_TRUE(last) << "the last revision still reads";
  EXPECT_EQ(s.commit(last->version, choices()).error(),
            PolicyError("theater_policy_invalid", "the policy revision is exhausted"));
}

TEST(FileStore, AHeldLockMakesReadersBusyInsteadOfWaitingForever) {
  Store s;
  ASSERT_TRUE(s.commit(PolicyVersion{}, choices()));
  // Another open of the same file takes its own lock, as another process would.
  kelvo_support::UniqueFd holder(
      ::open((s.directory / "theater-policy.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  EXPECT_EQ(s.store.read().error(),
            PolicyError("theater_policy_busy",
                        "another process is updating the Theater permission record"));
  holder.reset();
  EXPECT_TRUE(s.store.read());
}

}  // namespace
}  // namespace kelvo_theater_policy
