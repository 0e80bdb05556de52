#include "agent/theater/handoff_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "theater_handoff_storage_unavailable";
constexpr std::string_view kMedia = "7b00aa11-0000-4000-8000-000000000009.media";
constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;

void put(const fs::path& path, fs::perms mode = kPrivate) {
  std::ofstream(path) << "bytes";
  fs::permissions(path, mode, fs::perm_options::replace);
}

// A private parent holding the storage directory, not yet made.
struct Parent {
  kelvo_test::TempDir root;
  fs::path parent = root.path() / "state";
  fs::path storage = parent / "theater-handoff";
  Parent() {
    fs::create_directory(parent);
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
  }
};

std::string code_of(const StorageResult<kelvo_support::UniqueFd>& opened) {
  return opened ? "opened" : opened.error();
}

TEST(HandoffStorage, OneBrokerPerDirectoryAndLeftoversCleared) {
  Parent p;
  fs::create_directory(p.storage);
  fs::permissions(p.storage, fs::perms::owner_all | fs::perms::sticky_bit,
                  fs::perm_options::replace);
  const std::vector<std::string> kept_names = {
      "7B00AA11-0000-4000-8000-000000000009.media", "7b00aa11000040008000000000000009.media",
      "{7b00aa11-0000-4000-8000-000000000009}.media", ".media", "notes.txt"};
  for (const auto& name : kept_names) put(p.storage / name);
  put(p.storage / kMedia);

  auto first = open_storage(p.storage);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(fs::exists(p.storage / kMedia));
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(p.storage / name)) << name;
  EXPECT_EQ(fs::file_size(p.storage / ".broker.lock"), 0u);
  EXPECT_EQ(code_of(open_storage(p.storage)), "theater_handoff_busy");
  first->reset();
  EXPECT_EQ(code_of(open_storage(p.storage)), "opened") << "the lock goes with the broker";
}

TEST(HandoffStorage, UnsafeParentsDirectoriesLocksAndLeftoversAreRefused) {
  using Arrange = void (*)(const Parent&);
  struct Case {
    std::string_view name;
    Arrange arrange;
  };
  const Case cases[] = {
      {"parent open to the group",
       [](const Parent& p) {
         fs::permissions(p.parent, fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::add);
       }},
      {"parent searchable by others",
       [](const Parent& p) {
         fs::permissions(p.parent, fs::perms::others_exec, fs::perm_options::add);
       }},
      {"storage 0755",
       [](const Parent& p) {
         fs::create_directory(p.storage);
         fs::permissions(p.storage,
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::replace);
       }},
      {"lock readable by others",
       [](const Parent& p) {
         fs::create_directory(p.storage);
         fs::permissions(p.storage, fs::perms::owner_all, fs::perm_options::replace);
         put(p.storage / ".broker.lock", kPrivate | fs::perms::others_read);
       }},
      {"lock with two links",
       [](const Parent& p) {
         fs::create_directory(p.storage);
         fs::permissions(p.storage, fs::perms::owner_all, fs::perm_options::replace);
         put(p.storage / ".broker.lock");
         fs::create_hard_link(p.storage / ".broker.lock", p.storage / "again");
       }},
      {"lock is a link",
       [](const Parent& p) {
         fs::create_directory(p.storage);
         fs::permissions(p.storage, fs::perms::owner_all, fs::perm_options::replace);
         put(p.parent / "elsewhere");
         fs::create_symlink(p.parent / "elsewhere", p.storage / ".broker.lock");
       }},
      {"leftover readable by others",
       [](const Parent& p) {
         fs::create_directory(p.storage);
         fs::permissions(p.storage, fs::perms::owner_all, fs::perm_options::replace);
         put(p.storage / kMedia, kPrivate | fs::perms::others_read);
       }},
      {"1025 entries",
       [](const Parent& p) {
         fs::create_directory(p.storage);
         fs::permissions(p.storage, fs::perms::owner_all, fs::perm_options::replace);
         for (int i = 0; i < 1024; ++i) put(p.storage / std::to_string(i));
       }},
  };
  for (const auto& c : cases) {
    Parent p;
    c.arrange(p);
    EXPECT_EQ(code_of(open_storage(p.storage)), kUnavailable) << c.name;
  }
  {
    // With the lock file, 1024 entries in all are walked.
    Parent p;
    fs::create_directory(p.storage);
    fs::permissions(p.storage, fs::perms::owner_all, fs::perm_options::replace);
    for (int i = 0; i < 1023; ++i) put(p.storage / std::to_string(i));
    EXPECT_EQ(code_of(open_storage(p.storage)), "opened");
    put(p.storage / kMedia, kPrivate | fs::perms::others_read);
    EXPECT_EQ(code_of(open_storage(p.storage)), kUnavailable);
    EXPECT_TRUE(fs::exists(p.storage / kMedia)) << "an unsafe leftover is not deleted";
  }
  EXPECT_EQ(code_of(open_storage("/")), kUnavailable);
}

TEST(HandoffStorage, MediaFilesAreNewPrivateFilesAndCleanupDeletes) {
  Parent p;
  const auto media = p.parent / kMedia;
  auto created = create_private_file(media);
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::status(media).permissions(), kPrivate);
  EXPECT_EQ(code_of(create_private_file(media)), kUnavailable) << "never over an existing file";
  EXPECT_EQ(code_of(open_existing_private_file(media)), "opened");
  cleanup_file(std::move(*created), media);
  EXPECT_FALSE(fs::exists(media));
  cleanup_file(kelvo_support::UniqueFd{}, media);
}

}  // namespace
}  // namespace kelvo_agent::theater_handoff
