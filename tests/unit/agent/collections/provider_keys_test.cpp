#include "agent/collections/provider_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvo_agent::provider_keys {
namespace {

namespace fs = std::filesystem;

class Stage : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = dir_.path() / "config" / "crews-stage";
    fs::create_directories(stage_);
    fs::permissions(stage_, fs::perms::owner_all);
  }

  fs::path put(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    const fs::path path = stage_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }

  kelvo_test::TempDir dir_;
  fs::path stage_;
};

TEST_F(Stage, TakesKeysAndRefusesEachStagedFaultLeavingTheFileAsItSays) {
  const std::string key40(40, 'k');
  struct Case {
    std::string label;
    std::string name;  // empty: `path` is used as given
    std::string bytes;
    mode_t mode = 0600;
    std::optional<StageError> error;
    bool file_left = false;
    bool admin = false;
    std::string path = {};
  };
  std::vector<Case> cases = {
      {"trailing line feed", "crews-key-a", key40 + "\n", 0600, StageError::Malformed},
      {"512 bytes", "crews-key-b", std::string(512, '~'), 0600, std::nullopt},
      {"513 bytes", "crews-key-c", std::string(513, '!'), 0600, StageError::TooLarge},
      {"15 bytes", "crews-key-d", std::string(15, 'x'), 0600, StageError::Malformed},
      {"16 bytes", "crews-key-e", std::string(16, 'x'), 0600, std::nullopt},
      {"a space inside", "crews-key-f", "0123456789 abcdef", 0600, StageError::Malformed},
      {"bare prefix", "crews-key-", key40, 0600, StageError::NotStaged, true},
      {"space in name", "crews-key-a b", key40, 0600, StageError::NotStaged, true},
      {"plus in name", "crews-key-a+b", key40, 0600, StageError::NotStaged, true},
      {"non-ASCII name", "crews-key-\xc3\xa9", key40, 0600, StageError::NotStaged, true},
      {"admin name as key", "crews-admin-a", key40, 0600, StageError::NotStaged, true},
      {"key name as admin", "crews-key-g", key40, 0600, StageError::NotStaged, true, true},
      {"admin key", "crews-admin-h", key40, 0600, std::nullopt, false, true},
      {"97-byte name", "crews-key-" + std::string(87, 'n'), key40, 0600, StageError::NotStaged,
       true},
      {"96-byte name", "crews-key-" + std::string(86, 'n'), key40, 0600, std::nullopt},
      {"0640", "crews-key-i", key40, 0640, StageError::NotPrivate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = put(c.name, c.bytes, c.mode);
    auto taken = take_staged_key(stage_, path, c.admin);
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), *c.error);
    } else {
      ASSERT_TRUE(taken) << static_cast<int>(taken.error());
      EXPECT_EQ(taken->text(), c.bytes);
    }
    EXPECT_EQ(fs::exists(path), c.file_left);
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

TEST_F(Stage, RefusesPathsOutsideTheStageAndFilesThatAreNotPrivate) {
  const std::string key(32, 'k');
  const fs::path plain = put("crews-key-plain", key);
  EXPECT_EQ(take_staged_key(stage_, "crews-key-plain", false).error(), StageError::NotAbsolute);
  // A ".." step refuses even when it leads back into the stage.
  const fs::path around = stage_ / ".." / "crews-stage" / "crews-key-plain";
  EXPECT_EQ(take_staged_key(stage_, around, false).error(), StageError::NotStaged);
  EXPECT_EQ(take_staged_key({}, plain, false).error(), StageError::NotStaged);
  EXPECT_EQ(take_staged_key("relative/stage", plain, false).error(), StageError::NotStaged);
  EXPECT_TRUE(fs::exists(plain));

  // Two links, and a symbolic link with a well-formed name: left in place.
  const fs::path linked = put("crews-key-linked", key);
  fs::create_hard_link(linked, dir_.path() / "second");
  EXPECT_EQ(take_staged_key(stage_, linked, false).error(), StageError::NotPrivate);
  EXPECT_TRUE(fs::exists(linked));
  const fs::path symlink = stage_ / "crews-key-link";
  fs::create_symlink(plain, symlink);
  EXPECT_EQ(take_staged_key(stage_, symlink, false).error(), StageError::NotPrivate);
  EXPECT_TRUE(fs::is_symlink(symlink));
  if (::getuid() == 0) {
    const fs::path foreign = put("crews-key-foreign", key);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(take_staged_key(stage_, foreign, false).error(), StageError::NotPrivate);
    EXPECT_TRUE(fs::exists(foreign));
  }

  // A parent that is a symbolic link to the stage is the stage.
  fs::create_directory_symlink(stage_, dir_.path() / "stage-link");
  auto through = take_staged_key(stage_, dir_.path() / "stage-link" / "crews-key-plain", false);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->text(), key);
  EXPECT_FALSE(fs::exists(plain));
}

TEST_F(Stage, AFileSwappedBetweenTheCheckAndTheOpenIsNotRead) {
  const std::string key(32, 'k');
  const fs::path path = put("crews-key-swap", key);
  auto checked = checked_stage(stage_, path, false);
  ASSERT_TRUE(checked);
  const fs::path other = put("crews-key-other", std::string(32, 'o'));
  fs::rename(other, path);
  EXPECT_EQ(take_checked_key(path, *checked).error(), StageError::NotPrivate);
  EXPECT_TRUE(fs::exists(path));

  // Swapped for a symbolic link: the open refuses it, and the link is removed.
  checked = checked_stage(stage_, path, false);
  ASSERT_TRUE(checked);
  fs::remove(path);
  fs::create_symlink(dir_.path() / "elsewhere", path);
  EXPECT_EQ(take_checked_key(path, *checked).error(), StageError::Unreadable);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
}

TEST(ProviderKeyStore, ThisHostKeepsNoKeysAndKeysAreZeroedToTheirWholeBuffer) {
  PlatformKeyStore store;
  const auto id = kelvo_support::Uuid::generate_v4();
  const auto key = ProviderKey::copy_of("sk-test-0123456789");
  const std::string cause =
      "this host keeps no provider keys: they are kept in the macOS keychain or Windows "
      "Credential Manager";
  EXPECT_EQ(store.kind().error().cause(), cause);
  EXPECT_EQ(store.create(KeyItem::Key, id, key).error(), KeyCustodyError::unavailable());
  EXPECT_EQ(store.load(KeyItem::AdminKey, id).error(), KeyCustodyError::unavailable());
  EXPECT_EQ(store.erase(KeyItem::Key, id).error(), KeyCustodyError::unavailable());

  ProviderKey spare(std::make_unique<std::uint8_t[]>(64), 64, 8);
  auto* bytes = const_cast<std::uint8_t*>(spare.storage().data());
  std::fill_n(bytes, 64, std::uint8_t{0x5a});
  spare.wipe();
  EXPECT_TRUE(std::ranges::all_of(spare.storage(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(spare.text().empty());
}

TEST(ProviderKeyStore, TheStageLiesInThePersonalSupportDirectory) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/owner";
    return std::nullopt;
  };
  EXPECT_EQ(crews_stage_directory(env),
            fs::path("/home/owner/.local/share/lumaveste/config/crews-stage"));
  EXPECT_EQ(crews_stage_directory([](std::string_view) { return std::optional<std::string>(); }),
            std::nullopt);
}

}  // namespace
}  // namespace kelvo_agent::provider_keys
