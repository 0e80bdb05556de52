#include "support/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/name_watch.hpp"
#include "support/needs.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_support::private_file {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 12345;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "private-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "state";
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& path, std::string_view content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }

  static std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path root_, dir_;
};

TEST_F(PrivateFileTest, WriteThenReadRoundTripsAnyContent) {
  const std::string binary("\0\x01\xff\n\0", 5);
  for (const std::string& content :
       {std::string(), std::string("{\"a\":1}"), binary, std::string(100'000, 'x')}) {
    const fs::path target = dir_ / "record.json";
    ASSERT_TRUE(write_atomic(target, content).has_value());
    auto read = read_guarded(target, content.size());
    ASSERT_TRUE(read.has_value()) << describe(read.error());
    EXPECT_EQ(*read, content);
  }
  EXPECT_EQ(entries(dir_), std::set<std::string>{"record.json"});
}

TEST_F(PrivateFileTest, ReplacementIsMode0600WhateverTheOldFileOrUmask) {
  const fs::path target = dir_ / "identity.json";
  put(target, "old", 0644);
  const mode_t old_umask = ::umask(0277);
  auto written = write_atomic(target, std::string_view("new"));
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << describe(written.error());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_guarded(target, 16).value(), "new");
}

TEST_F(PrivateFileTest, SymbolicLinkTargetIsReplacedNotFollowed) {
  const fs::path elsewhere = root_ / "elsewhere";
  put(elsewhere, "untouched");
  fs::create_symlink(elsewhere, dir_ / "record");
  ASSERT_TRUE(write_atomic(dir_ / "record", std::string_view("mine")).has_value());
  EXPECT_FALSE(fs::is_symlink(dir_ / "record"));
  EXPECT_EQ(read_guarded(dir_ / "record", 16).value(), "mine");
  EXPECT_EQ(read_guarded(elsewhere, 16).value(), "untouched");
}

TEST_F(PrivateFileTest, FailedRenameLeavesNoTemporaryAndTargetIntact) {
  // A non-empty directory at the target makes the final rename fail.
  fs::create_directory(dir_ / "record");
  put(dir_ / "record" / "inner", "keep");
  auto written = write_atomic(dir_ / "record", std::string_view("content"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FileError::Io);
  EXPECT_NE(written.error().sys_errno, 0);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"record"});
  EXPECT_EQ(entries(dir_ / "record"), std::set<std::string>{"inner"});
}

// Runs in a child: the file size limit makes the write itself fail, as a full disk would.
[[noreturn]] void write_past_size_limit(const fs::path& target) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64, 64};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto written = write_atomic(target, std::string(4096, 'z'));
  const bool ok = !written.has_value() && written.error().kind == FileError::Io &&
                  written.error().sys_errno == EFBIG;
  std::_Exit(ok ? 0 : 1);
}

TEST_F(PrivateFileTest, FailedWriteLeavesNoTemporaryAndTargetIntact) {
  const fs::path target = dir_ / "journal.json";
  put(target, "previous");
  EXPECT_EXIT(write_past_size_limit(target), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"journal.json"});
  EXPECT_EQ(read_guarded(target, 64).value(), "previous");
}

TEST_F(PrivateFileTest, PathsThatNameNoFileOrNoRealDirectory) {
  fs::create_directory_symlink(dir_, root_ / "linked");
  put(root_ / "plain", "x");
  struct Case {
    fs::path path;
    FileError expected;
  };
  const Case cases[] = {
      {dir_ / "", FileError::InvalidPath},
      {dir_ / "..", FileError::InvalidPath},
      {root_ / "linked" / "record", FileError::DirectoryNotReal},
      {root_ / "plain" / "record", FileError::DirectoryNotReal},
      {root_ / "absent" / "record", FileError::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto written = write_atomic(c.path, std::string_view("x"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, c.expected);
    auto read = read_guarded(c.path, 16);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.expected);
  }
  EXPECT_EQ(entries(dir_), std::set<std::string>{});
}

TEST_F(PrivateFileTest, ReadRefusesUnsafeFiles) {
  KELVO_NEED(::geteuid() == 0, "changing owners needs root");
  const fs::path file = dir_ / "record";
  struct Case {
    std::string name;
    std::function<void()> plant;
    FileError expected;
  };
  const Case cases[] = {
      {"missing", [] {}, FileError::NotFound},
      {"missing from a directory open to others", [&] { ::chmod(dir_.c_str(), 0755); },
       FileError::NotFound},
      {"file open to group",
       [&] {
         put(file, "x");
         ::chmod(file.c_str(), 0640);
       },
       FileError::FileNotPrivate},
      {"file open to others",
       [&] {
         put(file, "x");
         ::chmod(file.c_str(), 0604);
       },
       FileError::FileNotPrivate},
      {"symbolic link",
       [&] {
         put(dir_ / "real", "x");
         fs::create_symlink(dir_ / "real", file);
       },
       FileError::SymbolicLink},
      {"hard link",
       [&] {
         put(file, "x");
         fs::create_hard_link(file, dir_ / "second");
       },
       FileError::SeveralLinks},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, FileError::NotRegularFile},
      {"socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       FileError::NotRegularFile},
      {"directory", [&] { fs::create_directory(file); }, FileError::NotRegularFile},
      {"one byte over the bound", [&] { put(file, std::string(11, 'x')); }, FileError::TooLarge},
      {"foreign owner",
       [&] {
         put(file, "x");
         ASSERT_EQ(::chown(file.c_str(), kStranger, kStranger), 0);
       },
       FileError::ForeignOwner},
      {"directory open to group",
       [&] {
         put(file, "x");
         ::chmod(dir_.c_str(), 0750);
       },
       FileError::DirectoryNotPrivate},
      {"directory open to others",
       [&] {
         put(file, "x");
         ::chmod(dir_.c_str(), 0701);
       },
       FileError::DirectoryNotPrivate},
      {"foreign directory",
       [&] {
         put(file, "x");
         ASSERT_EQ(::chown(dir_.c_str(), kStranger, kStranger), 0);
       },
       FileError::DirectoryNotPrivate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    c.plant();
    auto read = read_guarded(file, 10);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.expected) << describe(read.error());
  }
}

TEST_F(PrivateFileTest, ReadAcceptsTheBoundExactlyAndAnExpectedOwner) {
  const fs::path file = dir_ / "token";
  put(file, std::string(10, 't'));
  EXPECT_EQ(read_guarded(file, 10).value(), std::string(10, 't'));
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(file.c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(read_guarded(file, 10, kStranger).value(), std::string(10, 't'));
  EXPECT_EQ(read_guarded(file, 10).error().kind, FileError::DirectoryNotPrivate);
}

TEST_F(PrivateFileTest, ReadRegularTakesAnyOwnersFileButNoLinkFifoOrOversize) {
  const fs::path file = root_ / "shared" / "pool.json";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::optional<FileError> expected;  // none: read
  };
  const Case cases[] = {
      {"readable by all in an open directory",
       [&] {
         ::chmod(file.parent_path().c_str(), 0755);
         put(file, std::string(10, 'p'), 0644);
       },
       std::nullopt},
      {"missing", [] {}, FileError::NotFound},
      {"symbolic link",
       [&] {
         put(root_ / "shared" / "real", "x");
         fs::create_symlink(root_ / "shared" / "real", file);
       },
       FileError::SymbolicLink},
      // Opened without blocking: a planted FIFO with no writer never hangs the reader.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, FileError::NotRegularFile},
      {"directory", [&] { fs::create_directory(file); }, FileError::NotRegularFile},
      {"one byte over the bound", [&] { put(file, std::string(11, 'p')); }, FileError::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    fs::create_directory(file.parent_path());
    c.plant();
    auto read = read_regular(file, 10);
    if (!c.expected) {
      EXPECT_EQ(read.value(), std::string(10, 'p'));
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.expected) << describe(read.error());
  }

  // With owners named, the descriptor's owner must be one of them.
  fs::remove_all(file.parent_path());
  fs::create_directory(file.parent_path());
  put(file, std::string(10, 'p'));
  const uid_t mine[] = {::geteuid()};
  const uid_t others[] = {::geteuid() + 4242, ::geteuid() + 4243};
  EXPECT_EQ(read_regular(file, 10, mine).value(), std::string(10, 'p'));
  const auto foreign = read_regular(file, 10, others);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, FileError::ForeignOwner);
}

TEST_F(PrivateFileTest, CreateOnceNeverReplacesAndLeavesOnlyTheRecord) {
  const fs::path target = dir_ / "record.json";
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(create_once(target, "first").has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(target), 0600u);
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 1u);

  auto again = create_once(target, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().sys_errno, EEXIST);
  EXPECT_EQ(*read_guarded(target, 64), "first");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"record.json"});
}

// A child creates the record and is killed, hundreds of times: at a random moment, or the moment
// the record's name appears, before the child's next step. The record is then absent or whole with
// a single link, and the next creation is never blocked by what the kill left.
TEST_F(PrivateFileTest, CreateOnceKilledAtAnyMomentLeavesTheWholeRecordOrNothing) {
  const fs::path target = dir_ / "record.json";
  const std::string content(16000, 'r');
  struct Timing {
    const char* what;
    bool at_name;
  };
  std::srand(7);
  const kelvo_test::OneProcessor pinned;
  for (const Timing timing :
       {Timing{"at a random moment", false}, Timing{"as the record's name appears", true}}) {
    for (int round = 0; round < 100; ++round) {
      kelvo_test::NameWatch watch(dir_);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        kelvo_test::lower_priority();
        auto made = create_once(target, content);
        ::_exit(made ? 0 : 1);
      }
      if (timing.at_name) {
        ASSERT_TRUE(watch.kill_when(
            child, [](std::string_view name) { return name == "record.json"; },
            std::chrono::seconds(30)));
      } else {
        ::usleep(static_cast<useconds_t>(std::rand() % 600));
        ::kill(child, SIGKILL);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (fs::exists(target)) {
        auto read = read_guarded(target, content.size());
        ASSERT_TRUE(read.has_value())
            << timing.what << ", round " << round << ": " << describe(read.error());
        ASSERT_EQ(*read, content) << timing.what << ", round " << round;
        fs::remove(target);
      }
      ASSERT_TRUE(create_once(target, content).has_value()) << timing.what << ", round " << round;
      fs::remove(target);
    }
  }
  // A file system without unnamed files may strand a dot-named temporary, which no reader of
  // records looks at.
  for (const auto& name : entries(dir_)) EXPECT_TRUE(name.starts_with(".record.json.tmp-")) << name;
}

// Each option of the durable write against the fault it guards: what the write reports, what
// the target then holds, and that no temporary is left beside it.
TEST_F(PrivateFileTest, DurableWriteOptionsHoldAgainstTheirFaults) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> plant;
    WriteOptions options;
    bool path_only_directory = false;  // a descriptor fsync() refuses
    std::optional<WriteStep> fails_at;
    int sys_errno = 0;  // of the failure, or of the directory sync of a write in doubt
    std::string target_holds;
  };
  const std::string fixed = ".fixed.kelvo-0123456789abcdef0123456789abcdef.tmp";
  std::vector<Case> cases;
  cases.push_back({"symlink at the temporary is not followed",
                   [&](const fs::path& dir) {
                     put(dir / "target", "old");
                     put(dir.parent_path() / "elsewhere", "outside");
                     fs::create_symlink(dir.parent_path() / "elsewhere", dir / fixed);
                   },
                   {.temporary_name = fixed},
                   false,
                   WriteStep::Create,
                   EEXIST,
                   "old"});
  cases.push_back({"symlink at the target is replaced, not followed",
                   [](const fs::path& dir) {
                     put(dir.parent_path() / "elsewhere", "outside");
                     fs::create_symlink(dir.parent_path() / "elsewhere", dir / "target");
                   },
                   {},
                   false,
                   std::nullopt,
                   0,
                   "new"});
  cases.push_back({"no-replace keeps an existing target",
                   [](const fs::path& dir) { put(dir / "target", "old"); },
                   {.replace = false},
                   false,
                   WriteStep::Move,
                   EEXIST,
                   "old"});
  cases.push_back({"no-replace takes a free name",
                   [](const fs::path&) {},
                   {.replace = false},
                   false,
                   std::nullopt,
                   0,
                   "new"});
  cases.push_back({"a refused check leaves the target",
                   [](const fs::path& dir) { put(dir / "target", "old"); },
                   {.before_move = [](int, const std::string&) { return EPERM; }},
                   false,
                   WriteStep::Check,
                   EPERM,
                   "old"});
  cases.push_back({"a failed directory sync after the move is a write in doubt, not a failure",
                   [](const fs::path& dir) { put(dir / "target", "old"); },
                   {},
                   true,
                   std::nullopt,
                   EBADF,
                   "new"});
  cases.push_back({"without a directory sync nothing is asked of the directory",
                   [](const fs::path& dir) { put(dir / "target", "old"); },
                   {.sync_directory = false},
                   true,
                   std::nullopt,
                   0,
                   "new"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(dir_);
    const auto before = entries(dir_);
    const int dir_fd =
        ::open(dir_.c_str(), (c.path_only_directory ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    auto written = write_durable(dir_fd, "target", "new", c.options);
    ::close(dir_fd);
    if (c.fails_at) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().step, *c.fails_at);
      EXPECT_EQ(written.error().sys_errno, c.sys_errno);
    } else {
      ASSERT_TRUE(written.has_value()) << static_cast<int>(written.error().step);
      EXPECT_EQ(identity_at(dir_ / "target"), written->identity);
      EXPECT_EQ(written->directory_sync_errno, c.sys_errno);
      EXPECT_EQ(written->durability_in_doubt(), c.sys_errno != 0);
    }
    std::ifstream in(dir_ / "target", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.target_holds);
    if (!c.fails_at) {
      EXPECT_FALSE(fs::is_symlink(dir_ / "target"));
      EXPECT_EQ(mode_of(dir_ / "target"), 0600u);
    }
    auto after = entries(dir_);
    after.insert("target");
    auto expected = before;
    expected.insert("target");
    EXPECT_EQ(after, expected);
    if (fs::exists(root_ / "elsewhere")) {
      std::ifstream outside(root_ / "elsewhere");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");
    }
    fs::remove_all(dir_);
    fs::remove_all(root_ / "elsewhere");
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
}

TEST_F(PrivateFileTest, DurableWriteGivesExactlyTheModeAndRefusesALinkedDirectoryUnlessAllowed) {
  const mode_t old_mask = ::umask(077);
  auto written = write_durable(dir_ / "shared", "x", {.mode = 0640});
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(mode_of(dir_ / "shared"), 0640u);

  fs::create_directory_symlink(dir_, root_ / "link");
  auto refused = write_durable(root_ / "link" / "record", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, WriteStep::Directory);
  EXPECT_TRUE(refused.error().sys_errno == ELOOP || refused.error().sys_errno == ENOTDIR)
      << refused.error().sys_errno;
  EXPECT_FALSE(fs::exists(dir_ / "record"));
  EXPECT_TRUE(write_durable(root_ / "link" / "record", "x", {.directory_may_be_link = true}));
  EXPECT_TRUE(fs::exists(dir_ / "record"));
}

// A writer killed between making its temporary and moving it leaves one; the sweep takes those,
// at the depth asked, and nothing that only looks like one.
TEST_F(PrivateFileTest, SweepRemovesOnlyStaleTemporaries) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  fs::create_directories(dir_ / "a" / "b");
  fs::create_directories(root_ / "outside");
  put(root_ / "outside" / (".x.kelvo-" + hex + ".tmp"), "not ours to reach");
  const std::vector<fs::path> stale = {dir_ / (".grants.json.kelvo-" + hex + ".tmp"),
                                       dir_ / "a" / (".lane.kelvo-" + hex + ".tmp")};
  const std::vector<fs::path> kept = {
      dir_ / "grants.json",
      dir_ / (".grants.json.kelvo-" + hex + ".tmpx"),
      dir_ / (".grants.json.kelvo-0123456789ABCDEF0123456789ABCDEF.tmp"),
      dir_ / (".grants.json.kelvo-" + hex.substr(1) + ".tmp"),
      dir_ / ("grants.json.kelvo-" + hex + ".tmp"),
      dir_ / ".operations-0b7c1c8e-2f7a-4a55-9d4e-6c1e7f0a9b11.tmp",
      dir_ / "a" / "b" / (".deep.kelvo-" + hex + ".tmp")};
  for (const auto& path : stale) put(path, "half");
  for (const auto& path : kept) put(path, "keep");
  const fs::path linked = dir_ / (".link.kelvo-" + hex + ".tmp");
  fs::create_symlink(root_ / "outside" / (".x.kelvo-" + hex + ".tmp"), linked);
  fs::create_directory_symlink(root_ / "outside", dir_ / "a" / "into-outside");
  fs::create_directory(dir_ / (".dir.kelvo-" + hex + ".tmp"));

  EXPECT_EQ(sweep_temporaries(dir_, 1), stale.size());
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(root_ / "outside" / (".x.kelvo-" + hex + ".tmp")));
  EXPECT_TRUE(fs::is_directory(dir_ / (".dir.kelvo-" + hex + ".tmp")));

  // The write's own temporaries are the kind the sweep knows.
  std::string seen;
  ASSERT_TRUE(write_durable(dir_ / "grants.json", "new",
                            {.before_move = [&](int, const std::string& temporary) {
                              seen = temporary;
                              return 0;
                            }}));
  EXPECT_TRUE(is_temporary_name(seen)) << seen;
  EXPECT_TRUE(seen.starts_with(".grants.json.")) << seen;

  // One target's sweep takes its own temporaries only, not those of a name it begins.
  const fs::path own = dir_ / (".grants.json.kelvo-" + hex + ".tmp");
  const fs::path longer = dir_ / (".grants.json.old.kelvo-" + hex + ".tmp");
  const fs::path other = dir_ / (".lanes.json.kelvo-" + hex + ".tmp");
  for (const auto& path : {own, longer, other}) put(path, "half");
  EXPECT_EQ(sweep_temporaries_of(dir_, "grants.json"), 1U);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(longer));
  EXPECT_TRUE(fs::exists(other));
}

// A writer of another process: makes `path` as a durable write makes its temporary, takes its
// lock and keeps both until it is killed.
class ForeignWriter {
 public:
  explicit ForeignWriter(const fs::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "half", 4) != 4) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool up = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    if (!up) throw std::runtime_error("the writer did not start");
  }
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;
  ~ForeignWriter() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A sweep takes only what no live writer holds: the temporary of a writer in another process and
// of a write of this one in progress stay; once the other writer is killed its temporary goes.
TEST_F(PrivateFileTest, SweepLeavesTheTemporariesOfLiveWritersOfAnyProcess) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path abandoned = dir_ / (".grants.json.kelvo-" + hex + ".tmp");
  const fs::path held = dir_ / (".grants.json.kelvo-fedcba9876543210fedcba9876543210.tmp");
  put(abandoned, "half");
  ForeignWriter writer(held);

  EXPECT_EQ(sweep_temporaries(dir_), 1U);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(sweep_temporaries_of(dir_, "grants.json"), 0U);
  EXPECT_TRUE(fs::exists(held));

  std::size_t swept_mid_write = 99;
  bool temporary_stayed = false;
  auto written = write_durable(
      dir_ / "grants.json", "new", {.before_move = [&](int, const std::string& temporary) {
        swept_mid_write = sweep_temporaries(dir_) + sweep_temporaries_of(dir_, "grants.json");
        temporary_stayed = fs::exists(dir_ / temporary);
        return 0;
      }});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(swept_mid_write, 0U);
  EXPECT_TRUE(temporary_stayed);
  EXPECT_EQ(*read_guarded(dir_ / "grants.json", 16), "new");

  writer.kill();
  EXPECT_EQ(sweep_temporaries(dir_), 1U);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"grants.json"});
}

// As on NFS, where an exclusive lock is granted only through a descriptor open for writing, the
// sweep still takes an abandoned temporary and leaves a live writer's, whose bytes its open for
// writing leaves as they were.
TEST_F(PrivateFileTest, SweepAsksForTheLockThroughADescriptorOpenForWriting) {
  const fs::path abandoned = dir_ / ".grants.json.kelvo-0123456789abcdef0123456789abcdef.tmp";
  const fs::path held = dir_ / ".grants.json.kelvo-fedcba9876543210fedcba9876543210.tmp";
  put(abandoned, "half");
  ForeignWriter writer(held);
  const testing::SweepLockFault as_on_nfs(
      [](int fd) { return (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? EBADF : 0; });
  EXPECT_EQ(sweep_temporaries(dir_), 1U);
  EXPECT_FALSE(fs::exists(abandoned));
  ASSERT_TRUE(fs::exists(held));
  std::ifstream kept(held);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "half");
  writer.kill();
  EXPECT_EQ(sweep_temporaries(dir_), 1U);
}

// Where no lock can be had at all, writers go without theirs, so only a temporary last written
// over an hour ago goes; a writer's fresh one stays.
TEST_F(PrivateFileTest, WithoutLocksTheSweepTakesOnlyTemporariesAnHourOld) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string name;
    int minutes_old;
    bool swept;
  };
  const Row rows[] = {{".a.json.kelvo-" + hex + ".tmp", 0, false},
                      {".b.json.kelvo-" + hex + ".tmp", 59, false},
                      {".c.json.kelvo-" + hex + ".tmp", 62, true},
                      {".d.json.kelvo-" + hex + ".tmp", 60 * 24 * 30, true}};
  for (const Row& row : rows) {
    put(dir_ / row.name, "half");
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(row.minutes_old);
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / row.name).c_str(), times, 0), 0);
  }
  for (const int no_locks : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(no_locks);
    const testing::SweepLockFault none([no_locks](int) { return no_locks; });
    sweep_temporaries(dir_);
    for (const Row& row : rows) EXPECT_EQ(fs::exists(dir_ / row.name), !row.swept) << row.name;
  }
}

// Writes in one thread, sweeps in another as fast as they go: a sweep that meets a temporary in
// the instant between its creation and its lock must not cost the write.
TEST_F(PrivateFileTest, WritesRacingSweepsNeverFail) {
  std::atomic<bool> writing{true};
  std::thread sweeper([&] {
    while (writing.load()) sweep_temporaries(dir_);
  });
  int failed = 0;
  constexpr int kWrites = 300;
  for (int i = 0; i < kWrites; ++i) {
    if (!write_atomic(dir_ / "record", std::to_string(i))) ++failed;
  }
  writing = false;
  sweeper.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*read_guarded(dir_ / "record", 16), std::to_string(kWrites - 1));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"record"});
}

// Each way into a file's name reports a directory sync that failed after it as done, in doubt,
// with the new content in place; a write that asks for no sync never asks the directory.
TEST_F(PrivateFileTest, FailedDirectorySyncAfterTheNameIsDoneInDoubt) {
  int asked = 0;
  const testing::DirectorySyncFault fault([&](int) {
    ++asked;
    return EIO;
  });
  struct Case {
    std::string name;
    std::function<std::expected<Written, FileFailure>()> write;
    int doubt;
  };
  const std::vector<Case> cases = {
      {"write_atomic", [&] { return write_atomic(dir_ / "a", std::string_view("new")); }, EIO},
      {"write_atomic_in",
       [&] {
         const kelvo_support::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
         const std::string_view text = "new";
         return write_atomic_in(
             dir.get(), "b",
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       },
       EIO},
      {"create_once", [&] { return create_once(dir_ / "c", "new"); }, EIO},
      {"write_durable without a directory sync",
       [&]() -> std::expected<Written, FileFailure> {
         auto written = write_durable(dir_ / "d", "new", {.sync_directory = false});
         if (!written)
           return std::unexpected(FileFailure{FileError::Io, written.error().sys_errno});
         return *written;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int asked_before = asked;
    auto written = c.write();
    ASSERT_TRUE(written.has_value()) << describe(written.error());
    EXPECT_EQ(written->directory_sync_errno, c.doubt);
    EXPECT_EQ(asked - asked_before, c.doubt != 0 ? 1 : 0);
  }
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(*read_guarded(dir_ / name, 16), "new");
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"a", "b", "c", "d"}));
}

// A control verb's work writes under its answer's deadline: a write whose temporary is ready only
// past it, or whose deadline passes while it syncs, leaves the target byte for byte as it was and
// no temporary behind, and says so. Outside the opt-in, or with it lifted, the same write is
// done; a deadline still to come changes nothing.
TEST_F(PrivateFileTest, AWriteReadyOnlyPastItsCommitDeadlineChangesNothing) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const std::string old_bytes("old\0record\n", 11);
  struct Case {
    std::string name;
    bool existing;  // create_once makes a record; the others replace one
    std::function<std::expected<Written, FileFailure>(const fs::path&)> write;
  };
  const auto as_file_failure =
      [](std::expected<Written, WriteFailure> written) -> std::expected<Written, FileFailure> {
    if (written) return *written;
    if (past_deadline(written.error()))
      return std::unexpected(FileFailure{FileError::PastDeadline});
    return std::unexpected(FileFailure{FileError::Io, written.error().sys_errno});
  };
  const std::vector<Case> cases = {
      {"write_atomic", true,
       [](const fs::path& target) { return write_atomic(target, std::string_view("new")); }},
      {"write_durable", true,
       [&](const fs::path& target) { return as_file_failure(write_durable(target, "new")); }},
      {"write_durable with a check of its own", true,
       [&](const fs::path& target) {
         return as_file_failure(write_durable(
             target, "new", {.before_move = [](int, const std::string&) { return 0; }}));
       }},
      {"write_durable beside a taken name", false,
       [&](const fs::path& target) {
         return as_file_failure(write_durable(target, "new", {.replace = false}));
       }},
      {"create_once", false, [](const fs::path& target) { return create_once(target, "new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "record.json";
    fs::remove(target);
    if (c.existing) put(target, old_bytes);
    const auto unchanged = [&] {
      if (c.existing) {
        EXPECT_EQ(read_guarded(target, 64).value(), old_bytes);
        EXPECT_EQ(entries(dir_), std::set<std::string>{"record.json"});
      } else {
        EXPECT_EQ(entries(dir_), std::set<std::string>{});
      }
    };
    {
      const CommitDeadline passed(Clock::now() - 1ms);
      auto written = c.write(target);
      ASSERT_FALSE(written.has_value());
      EXPECT_TRUE(past_deadline(written.error())) << describe(written.error());
      EXPECT_EQ(describe(written.error()),
                "the request's time ran out before the write was committed; nothing was changed, "
                "and it may be tried again");
      unchanged();
      {
        const CommitDeadline lifted(std::nullopt);
        ASSERT_TRUE(c.write(target).has_value()) << "a lifted deadline still held";
      }
    }
    EXPECT_EQ(read_guarded(target, 64).value(), "new");
    fs::remove(target);
    if (c.existing) put(target, old_bytes);
    ASSERT_TRUE(c.write(target).has_value()) << "a write outside any deadline was given up";
    EXPECT_EQ(read_guarded(target, 64).value(), "new");
    {
      const CommitDeadline ahead(Clock::now() + 60s);
      fs::remove(target);
      ASSERT_TRUE(c.write(target).has_value());
    }
    EXPECT_EQ(entries(dir_), std::set<std::string>{"record.json"});
  }

  // The deadline passes while the temporary is written and synced: the move is what it decides.
  const fs::path target = dir_ / "slow.json";
  put(target, old_bytes);
  {
    const CommitDeadline soon(Clock::now() + 50ms);
    const auto slow_sync = [](int, const std::string&) {
      std::this_thread::sleep_for(100ms);
      return 0;
    };
    auto written = write_durable(target, "new", {.before_move = slow_sync});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, WriteStep::Deadline);
  }
  EXPECT_EQ(read_guarded(target, 64).value(), old_bytes);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"record.json", "slow.json"}));

  EXPECT_TRUE(is_past_deadline(past_deadline_code()));
  EXPECT_FALSE(is_past_deadline(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(past_deadline_code().message(), message(FileError::PastDeadline));
}

TEST(FileFailure, DescriptionAddsTheSystemText) {
  EXPECT_EQ(describe({FileError::TooLarge, 0}), "the file is larger than allowed");
  EXPECT_EQ(describe({FileError::Io, ENOSPC}),
            std::string("the file could not be read or written: ") + std::strerror(ENOSPC));
}

}  // namespace
}  // namespace kelvo_support::private_file
