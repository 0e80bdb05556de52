#include "agent/linux_state/linux_state_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "custody_fixture.hpp"

namespace {

using namespace kelvo_agent::linux_state;
using kelvo_test::PrivateTempDir;
namespace fs = std::filesystem;

constexpr uid_t kForeignUser = 54321;

std::span<const std::uint8_t> bytes(std::string_view text) { return bytes_of(text); }

TEST(DirectoryOpen, RefusesPathsThatAreNotTheRealPrivateDirectory) {
  PrivateTempDir tmp;
  const auto state = tmp.subdir("state");
  fs::create_directory_symlink(state, tmp / "link");
  tmp.subdir("open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto foreign = tmp.subdir("foreign");
  ASSERT_EQ(::chown(foreign.c_str(), kForeignUser, static_cast<gid_t>(-1)), 0);
  struct Case {
    std::string path;
    std::optional<CustodyError> error;
  };
  const Case cases[] = {
      {state.native(), std::nullopt},
      {tmp.path().native() + "//state", std::nullopt},
      {state.native() + "/", std::nullopt},
      {tmp.path().native() + "/state/../state", CustodyError::Invalid},
      {(tmp / "link").native(), CustodyError::Invalid},
      {"state", CustodyError::Invalid},
      {(tmp / "open").native(), CustodyError::Invalid},
      {foreign.native(), CustodyError::Invalid},
      {(tmp / "absent").native(), CustodyError::Missing},
  };
  for (const auto& c : cases) {
    auto dir = Directory::open(c.path);
    if (c.error) {
      ASSERT_FALSE(dir) << c.path;
      EXPECT_EQ(dir.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(dir) << c.path;
    }
  }
}

TEST(DirectoryRecheck, NoticesChangesAfterOpening) {
  PrivateTempDir tmp;
  const auto state = tmp.subdir("state");
  kelvo_test::write_file(state / "f", "x");
  auto dir = Directory::open(state);
  ASSERT_TRUE(dir);
  fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(dir->read("f").error(), CustodyError::Conflict);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(dir->read("f"));

  fs::rename(state, tmp / "moved");
  tmp.subdir("state");
  kelvo_test::write_file(state / "f", "y");
  EXPECT_EQ(dir->read("f").error(), CustodyError::Conflict);
  fs::remove_all(state);
  fs::create_directory_symlink(tmp / "moved", state);
  EXPECT_EQ(dir->read("f").error(), CustodyError::Conflict);
}

TEST(DirectoryFiles, RefuseEveryFileThatIsNotAPrivateSingleLinkRegularFile) {
  PrivateTempDir tmp;
  const auto state = tmp.subdir("state");
  auto dir = Directory::open(state);
  ASSERT_TRUE(dir);
  using P = fs::perms;
  struct Case {
    const char* name;
    void (*make)(const fs::path& file);
    CustodyError error;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& f) {
         kelvo_test::write_file(f.parent_path() / "target", "x");
         fs::create_symlink(f.parent_path() / "target", f);
       },
       CustodyError::Unavailable},
      {"second hard link",
       [](const fs::path& f) {
         kelvo_test::write_file(f, "x");
         fs::create_hard_link(f, f.parent_path() / "other-link");
       },
       CustodyError::Invalid},
      {"foreign owner",
       [](const fs::path& f) {
         kelvo_test::write_file(f, "x");
         if (::chown(f.c_str(), kForeignUser, static_cast<gid_t>(-1)) != 0)
           throw std::runtime_error("chown");
       },
       CustodyError::Invalid},
      {"group readable",
       [](const fs::path& f) {
         kelvo_test::write_file(f, "x", P::owner_read | P::owner_write | P::group_read);
       },
       CustodyError::Invalid},
      {"world readable",
       [](const fs::path& f) {
         kelvo_test::write_file(f, "x", P::owner_read | P::owner_write | P::others_read);
       },
       CustodyError::Invalid},
      {"owner executable", [](const fs::path& f) { kelvo_test::write_file(f, "x", P::owner_all); },
       CustodyError::Invalid},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }, CustodyError::Unavailable},
      {"oversized", [](const fs::path& f) { kelvo_test::write_file(f, std::string(65537, 'x')); },
       CustodyError::Invalid},
  };
  for (const auto& c : cases) {
    const auto file = state / "custody.json";
    c.make(file);
    EXPECT_EQ(dir->read("custody.json").error(), c.error) << c.name;
    EXPECT_EQ(dir->exists("custody.json").error(), c.error) << c.name;
    fs::remove_all(file);
    fs::remove(state / "other-link");
    fs::remove(state / "target");
  }
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(dir->read(name).error(), CustodyError::Invalid) << name;
  }
}

TEST(DirectoryFiles, ReadsUpToTheBoundAndWritesAtomically) {
  PrivateTempDir tmp;
  const auto state = tmp.subdir("state");
  auto dir = Directory::open(state);
  ASSERT_TRUE(dir);
  const std::string full(65536, 'z');
  ASSERT_TRUE(dir->write("big", bytes(full), true));
  EXPECT_EQ(dir->read("big")->size(), 65536u);
  EXPECT_EQ(dir->write("big", bytes(full + "z"), false).error(), CustodyError::Invalid);

  EXPECT_EQ(dir->write("absent", bytes("x"), false).error(), CustodyError::Missing);
  EXPECT_FALSE(fs::exists(state / "absent"));
  ASSERT_TRUE(dir->write("f", bytes("one"), true));
  EXPECT_EQ(dir->write("f", bytes("two"), true).error(), CustodyError::Unavailable);
  EXPECT_EQ(kelvo_test::slurp(state / "f"), "one");
  ASSERT_TRUE(dir->write("f", bytes("three"), false));
  EXPECT_EQ(kelvo_test::slurp(state / "f"), "three");
  EXPECT_EQ(fs::status(state / "f").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(dir->exists("absent").value(), false);
  EXPECT_EQ(dir->remove("absent").error(), CustodyError::Missing);
  ASSERT_TRUE(dir->remove("f"));
  EXPECT_FALSE(fs::exists(state / "f"));

  kelvo_test::write_file(state / "readonly", "x", fs::perms::owner_read);
  // Root may open it for writing, and then the mode itself is refused.
  EXPECT_EQ(dir->read("readonly").error(),
            ::geteuid() == 0 ? CustodyError::Invalid : CustodyError::Unavailable);

  // A umask that takes the owner's write bit cannot narrow a new file: it gets exactly its mode.
  const auto old_mask = ::umask(0277);
  const auto masked = dir->write("masked", bytes("x"), true);
  ::umask(old_mask);
  ASSERT_TRUE(masked);
  EXPECT_EQ(fs::status(state / "masked").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kelvo_test::slurp(state / "masked"), "x");
}

TEST(LockWithin, WaitsAboutOneSecondForAnotherHolder) {
  PrivateTempDir tmp;
  const auto lock_path = tmp / "lock";
  kelvo_test::write_file(lock_path, "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::usleep(1'500'000);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock_within(lock).error(), CustodyError::Conflict);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(1400));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(lock_within(lock));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
