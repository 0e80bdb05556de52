#include "theater_policy/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_theater_policy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBoundedFile =
    "the Theater policy file must be a bounded mode-0600 ordinary single-link file owned by this "
    "user";
constexpr std::string_view kNotOrdinary = "the Theater policy path is not an ordinary file";
constexpr std::string_view kPrivateDirectory =
    "the Theater policy directory must be a real mode-0700 directory owned by this user";

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode, fs::perm_options::replace);
}

using kelvo_test::slurp;

std::string message_of(const PolicyResult<kelvo_support::UniqueFd>& opened) {
  return opened ? "opened" : opened.error().message;
}

constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;

TEST(PrivateFiles, OnlyASoundPrivateFileOpens) {
  kelvo_test::TempDir dir;
  const auto good = dir.path() / "good";
  write_file(good, "four", kPrivate);
  const auto wide = dir.path() / "wide";
  write_file(wide, "x", kPrivate | fs::perms::group_read);
  const auto linked = dir.path() / "linked";
  write_file(linked, "x", kPrivate);
  fs::create_hard_link(linked, dir.path() / "second-name");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_symlink(good, dir.path() / "to-good");

  struct Case {
    fs::path path;
    std::uint64_t bound;
    std::string_view expected;
  };
  const Case cases[] = {
      {good, 4, "opened"},
      {good, 3, kBoundedFile},
      {wide, 10, kBoundedFile},
      {linked, 10, kBoundedFile},
      {dir.path() / "dangling", 10, kNotOrdinary},
      {dir.path() / "to-good", 10, kNotOrdinary},
      {dir.path(), 10, kNotOrdinary},
  };
  for (const auto& c : cases) {
    const auto opened = open_existing_private_file(c.path, false, c.bound);
    EXPECT_EQ(message_of(opened), c.expected) << c.path;
    if (!opened) {
      EXPECT_EQ(opened.error().code, "theater_policy_unsafe_path") << c.path;
    }
  }
  EXPECT_EQ(path_exists(dir.path() / "dangling"), true);
  EXPECT_EQ(path_exists(dir.path() / "absent"), false);
  EXPECT_EQ(open_existing_private_file(dir.path() / "absent", false, 10).error().code,
            "theater_policy_unsafe_path");

  // A file swapped under the path after it was opened no longer passes.
  auto opened = open_existing_private_file(good, true, 10);
  ASSERT_TRUE(opened);
  fs::rename(wide, good);
  fs::permissions(good, kPrivate, fs::perm_options::replace);
  EXPECT_EQ(validate_open_private_file(opened->get(), good, 10).error().message, kBoundedFile);
}

TEST(PrivateFiles, DirectoriesMustBeRealPrivateAndAbsolute) {
  kelvo_test::TempDir root;
  const auto store = root.path() / "store";
  fs::create_directory(store);
  fs::permissions(store, fs::perms::owner_all | fs::perms::sticky_bit, fs::perm_options::replace);
  const auto open = root.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  fs::create_symlink(store, root.path() / "link");

  const auto resolved_store = resolve_existing_directory(store);
  ASSERT_TRUE(resolved_store);
  EXPECT_EQ(*resolved_store, std::optional(fs::canonical(store)));
  const auto resolved_absent = resolve_existing_directory(root.path() / "absent");
  ASSERT_TRUE(resolved_absent);
  EXPECT_FALSE(resolved_absent->has_value());
  struct Case {
    fs::path path;
    std::string_view message;
  };
  const Case cases[] = {
      {"relative/store", "the Theater policy directory must be absolute"},
      {root.path() / "link", "the Theater policy directory is not a real directory"},
      {open, kPrivateDirectory},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_existing_directory(c.path);
    ASSERT_FALSE(resolved) << c.path;
    EXPECT_EQ(resolved.error(), PolicyError("theater_policy_unsafe_path", c.message)) << c.path;
  }
  EXPECT_EQ(validate_private_directory(root.path() / "link").error().message, kPrivateDirectory);
  EXPECT_TRUE(sync_directory(store, true));
  EXPECT_EQ(sync_directory(root.path() / "absent", true).error().code,
            "theater_policy_commit_uncertain");
  EXPECT_EQ(sync_directory(root.path() / "absent", false).error().code,
            "theater_policy_unwritable");
}

TEST(PrivateFiles, ReplaceRecordStagesBesideTheTargetAndNeverFollowsALink) {
  kelvo_test::TempDir dir;
  const auto target = dir.path() / "policy.json";
  const std::string largest(kRecordBound, 'x');

  ASSERT_TRUE(replace_record(dir.path(), target, largest));
  EXPECT_EQ(slurp(target), largest);
  EXPECT_EQ(fs::status(target).permissions(), kPrivate);

  EXPECT_EQ(replace_record(dir.path(), target, largest + "x").error(),
            PolicyError("theater_policy_invalid", "the policy record exceeds 64 KiB"));

  // A stray staging file of this process is left alone and the next name is taken.
  const auto stray = dir.path() / (".policy-" + std::to_string(::getpid()) + "-0.tmp");
  write_file(stray, "stray", kPrivate);
  ASSERT_TRUE(replace_record(dir.path(), target, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(slurp(stray), "stray");
  fs::remove(stray);

  // Neither a loose target nor a link is replaced, and no staging file is left behind.
  fs::permissions(target, kPrivate | fs::perms::others_read, fs::perm_options::replace);
  EXPECT_EQ(replace_record(dir.path(), target, "new").error().message, kBoundedFile);
  const auto elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "kept", kPrivate);
  const auto link = dir.path() / "link.json";
  fs::create_symlink(elsewhere, link);
  EXPECT_EQ(replace_record(dir.path(), link, "new").error().message, kNotOrdinary);
  EXPECT_EQ(slurp(elsewhere), "kept");
  EXPECT_EQ(slurp(target), "{}");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".policy-")) << entry.path();
  }
}

TEST(PrivateFiles, MessagesAreCutAtTwoHundredFortyCharacters) {
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "\u00e9";
  const PolicyError error("theater_policy_invalid", wide);
  EXPECT_EQ(error.message, wide.substr(0, 480));
  EXPECT_EQ(PolicyError("c", std::string_view(wide)).message.size(), 480u);
}

}  // namespace
}  // namespace kelvo_theater_policy
