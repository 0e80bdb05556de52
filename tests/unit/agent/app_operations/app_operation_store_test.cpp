#include "agent/app_operations/app_operation_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace store = kelvo_agent::app_operation_store;
using store::StoreError;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

store::InitialContent first(std::string bytes) {
  return [bytes]() -> store::StoreResult<std::string> { return bytes; };
}

TEST(AppOperationStore, OpensWritesAndRefusesWhatItDidNotWrite) {
  kelvo_test::TempDir state;
  const fs::path dir = state.path() / "app-operations";
  {
    auto opened = store::OperationFile::open(dir, first("one"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->bytes, "one");
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(mode_of(dir / "operations.json"), 0600U);
    EXPECT_EQ(slurp(dir / "operations.lock"), "kelvo.app-operations-lock/1\n");

    // The lock belongs to the open file: a second opening, even here, waits about 1 s.
    const auto started = std::chrono::steady_clock::now();
    auto second = store::OperationFile::open(dir, nullptr);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), StoreError::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

    ASSERT_TRUE(opened->file.write("two").has_value());
    EXPECT_EQ(slurp(dir / "operations.json"), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);

    // Someone else's bytes on disk: refused once, then nothing is read again.
    state.write("app-operations/operations.json", "elsewhere");
    EXPECT_EQ(opened->file.write("three").error(), StoreError::Invalid);
    EXPECT_EQ(opened->file.write("three").error(), StoreError::Uncertain);
    EXPECT_EQ(opened->file.replace("x", true).error(), StoreError::Invalid);
  }
  auto reopened = store::OperationFile::open(dir, nullptr);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->bytes, "elsewhere");
  EXPECT_EQ(reopened->file.write(std::string(store::kMaxStoredBytes + 1, 'x')).error(),
            StoreError::TooLarge);
}

// A commit trusts an unchanged status instead of reading the journal back; a file changed
// under the same size, by rename or in place, is still caught, and a touch alone is harmless.
TEST(AppOperationStore, ChangesThatKeepTheSizeAreStillCaught) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool refused;
  };
  const std::vector<Case> cases{
      {"renamed over",
       [](const fs::path& journal) {
         const auto other = journal.parent_path() / "other";
         std::ofstream(other) << "ows";
         ::chmod(other.c_str(), 0600);
         fs::rename(other, journal);
       },
       true},
      {"written in place",
       [](const fs::path& journal) {
         std::ofstream(journal, std::ios::in | std::ios::out) << "ows";
         const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ::utimensat(AT_FDCWD, journal.c_str(), times, 0);
       },
       true},
      {"touched",
       [](const fs::path& journal) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ::utimensat(AT_FDCWD, journal.c_str(), times, 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir state;
    const fs::path dir = state.path() / "app-operations";
    auto opened = store::OperationFile::open(dir, first("one"));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->file.write("two").has_value());
    c.change(dir / "operations.json");
    const auto written = opened->file.write("three");
    EXPECT_EQ(written.has_value(), !c.refused);
    EXPECT_EQ(slurp(dir / "operations.json"), c.refused ? "ows" : "three");
  }
}

// The handle compares a moved file with the bytes it last wrote, whatever their lengths were
// before: a file holding an earlier journal of this handle is someone else's.
TEST(AppOperationStore, AMovedFileIsComparedWithTheLastWrite) {
  const struct {
    const char* name;
    const char* on_disk;
    bool refused;
  } cases[] = {
      {"the last write", "two", false},
      {"a longer earlier write", "a longer journal", true},
      {"the first content", "one", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir state;
    const fs::path dir = state.path() / "app-operations";
    auto opened = store::OperationFile::open(dir, first("one"));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->file.write("a longer journal").has_value());
    ASSERT_TRUE(opened->file.write("two").has_value());
    // Another process's commit: a new file under the name.
    const auto other = dir / "other";
    std::ofstream(other) << c.on_disk;
    ::chmod(other.c_str(), 0600);
    fs::rename(other, dir / "operations.json");
    EXPECT_EQ(opened->file.write("three").has_value(), !c.refused);
    EXPECT_EQ(slurp(dir / "operations.json"), c.refused ? c.on_disk : "three");
  }
}

TEST(AppOperationStore, RefusesFilesAndPathsThatAreNotPrivate) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> spoil;
  };
  const std::vector<Case> cases = {
      {"journal 0644", [](const fs::path& d) { ::chmod((d / "operations.json").c_str(), 0644); }},
      {"journal with a second link",
       [](const fs::path& d) {
         fs::create_hard_link(d / "operations.json", d.parent_path() / "copy");
       }},
      {"journal as a symbolic link",
       [](const fs::path& d) {
         fs::rename(d / "operations.json", d.parent_path() / "real.json");
         fs::create_symlink(d.parent_path() / "real.json", d / "operations.json");
       }},
      {"lock body without its line feed",
       [](const fs::path& d) {
         std::ofstream(d / "operations.lock", std::ios::trunc) << "kelvo.app-operations-lock/1";
       }},
      {"lock body with more",
       [](const fs::path& d) { std::ofstream(d / "operations.lock", std::ios::app) << "x"; }},
      {"directory 0750", [](const fs::path& d) { ::chmod(d.c_str(), 0750); }},
      {"directory as a symbolic link",
       [](const fs::path& d) {
         fs::rename(d, d.parent_path() / "elsewhere");
         fs::create_symlink(d.parent_path() / "elsewhere", d);
       }},
      {"journal without lock", [](const fs::path& d) { fs::remove(d / "operations.lock"); }},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir state;
    const fs::path dir = state.path() / "app-operations";
    ASSERT_TRUE(store::OperationFile::open(dir, first("one")).has_value());
    c.spoil(dir);
    auto opened = store::OperationFile::open(dir, nullptr);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), StoreError::Invalid) << c.name;
  }

  kelvo_test::TempDir state;
  EXPECT_EQ(store::OperationFile::open(
                state.path() / ".." / state.path().filename() / "app-operations", first("x"))
                .error(),
            StoreError::Invalid);
  ::chmod(state.path().c_str(), 0750);
  EXPECT_EQ(store::CoordinationLock::acquire(state.path()).error(), StoreError::Invalid);
  EXPECT_EQ(store::create_once(state.path() / "fence.json", "f").error(), StoreError::Invalid);
  EXPECT_FALSE(fs::exists(state.path() / "app-operations-coordination.lock"));
  ::chmod(state.path().c_str(), 0700);
  ASSERT_TRUE(store::CoordinationLock::acquire(state.path()).has_value());
  EXPECT_EQ(slurp(state.path() / "app-operations-coordination.lock"),
            "kelvo.app-operations-coordination-lock/1\n");
  ASSERT_TRUE(store::CoordinationLock::acquire(state.path()).has_value());
}

TEST(AppOperationStore, OnceOnlyFilesAndExactRemoval) {
  kelvo_test::TempDir state;
  const fs::path fence = state.path() / "app-operations-retirement.json";
  EXPECT_EQ(store::create_once(fence, "").error(), StoreError::TooLarge);
  ASSERT_TRUE(store::create_once(fence, "fence").has_value());
  ASSERT_TRUE(store::create_once(fence, "fence").has_value());
  EXPECT_EQ(store::create_once(fence, "other").error(), StoreError::Invalid);
  EXPECT_EQ(store::remove_exact(fence, "other").error(), StoreError::Invalid);
  ASSERT_TRUE(store::remove_exact(fence, "fence").has_value());
  EXPECT_TRUE(store::remove_exact(fence, "fence").has_value());

  const fs::path dir = state.path() / "app-operations";
  ASSERT_TRUE(store::OperationFile::open(dir, first("journal")).has_value());
  EXPECT_EQ(store::finish_retired_directory(dir, "not it").error(), StoreError::Invalid);
  EXPECT_EQ(slurp(dir / "operations.json"), "journal");
  ASSERT_TRUE(store::finish_retired_directory(dir, "journal").has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(store::finish_retired_directory(dir, "journal").has_value());
}

// What a crash leaves mid-way must not close the journal for good.
TEST(AppOperationStore, CrashLeftoversAreClearedUnderTheLock) {
  kelvo_test::TempDir state;
  const fs::path dir = state.path() / "app-operations";
  ASSERT_TRUE(store::OperationFile::open(dir, first("one")).has_value());
  const std::string stale = ".operations-0b7c1c8e-2f7a-4a55-9d4e-6c1e7f0a9b11.tmp";
  state.write("app-operations/" + stale, "half a journal");
  state.write("app-operations/.operations-NOT-A-UUID.tmp", "someone else's", 0600);
  auto existing = store::OperationFile::open_existing(dir);
  ASSERT_FALSE(existing.has_value());  // the stray file is not ours to remove
  EXPECT_FALSE(fs::exists(dir / stale));
  fs::remove(dir / ".operations-NOT-A-UUID.tmp");
  ASSERT_TRUE(store::finish_retired_directory(dir, "one").has_value());

  // An empty lock file (killed before its body) and a lone lock (killed before the first
  // journal) both open as a directory without a journal.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  state.write("app-operations/operations.lock", "");
  auto lone = store::OperationFile::open_existing(dir);
  ASSERT_TRUE(lone.has_value());
  EXPECT_TRUE(std::holds_alternative<store::ExistingLockOnly>(*lone));
  EXPECT_EQ(slurp(dir / "operations.lock"), "kelvo.app-operations-lock/1\n");
  EXPECT_EQ(store::OperationFile::open(dir, nullptr).error(), StoreError::Invalid);
  auto initialised = store::OperationFile::open(dir, first("fresh"));
  ASSERT_TRUE(initialised.has_value());
  EXPECT_EQ(initialised->bytes, "fresh");
}

}  // namespace
