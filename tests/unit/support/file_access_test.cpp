#include "support/file_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/io_thread.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_support::file_access {
namespace {

namespace fs = std::filesystem;

class FileAccessTest : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir_;
  const fs::path& root() const { return dir_.path(); }
};

TEST_F(FileAccessTest, ReadRefusesWhatIsNoBoundedRegularFileAndNeverWaits) {
  struct Case {
    std::string name;
    std::function<fs::path()> plant;
    ReadRules rules;
    std::optional<FileError> refused;  // none: read whole
  };
  const auto put = [&](const std::string& name, std::string_view content, mode_t mode = 0600) {
    return dir_.write(name, content, mode);
  };
  const auto fifo = [&](const std::string& name) {
    const fs::path path = root() / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  };
  const auto link = [&](const fs::path& target, const std::string& name) {
    fs::create_symlink(target, root() / name);
    return root() / name;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return root() / "none"; }, {.max_bytes = 10}, FileError::NotFound},
      {"at the bound", [&] { return put("edge", "0123456789"); }, {.max_bytes = 10}, {}},
      {"one byte over",
       [&] { return put("over", "0123456789a"); },
       {.max_bytes = 10},
       FileError::TooLarge},
      {"fifo", [&] { return fifo("fifo"); }, {.max_bytes = 10}, FileError::NotRegularFile},
      {"link to a fifo, followed",
       [&] { return link(fifo("fifo2"), "to-fifo"); },
       {.max_bytes = 10, .links = Links::Follow},
       FileError::NotRegularFile},
      {"device",
       [] { return fs::path("/dev/zero"); },
       {.max_bytes = 10},
       FileError::NotRegularFile},
      {"link to a device, followed",
       [&] { return link("/dev/zero", "zero"); },
       {.max_bytes = 10, .links = Links::Follow},
       FileError::NotRegularFile},
      {"link",
       [&] { return link(put("real", "x"), "link"); },
       {.max_bytes = 10},
       FileError::SymbolicLink},
      {"link, followed",
       [&] { return link(put("real2", "x"), "link2"); },
       {.max_bytes = 10, .links = Links::Follow},
       {}},
      {"link to a large file, followed",
       [&] { return link(put("big", std::string(11, 'x')), "l3"); },
       {.max_bytes = 10, .links = Links::Follow},
       FileError::TooLarge},
      {"directory", [&] { return root(); }, {.max_bytes = 10}, FileError::NotRegularFile},
      {"socket",
       [&] {
         const fs::path path = root() / "socket";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         return path;
       },
       {.max_bytes = 10},
       FileError::NotRegularFile},
      {"second name",
       [&] {
         const auto first = put("first", "x");
         fs::create_hard_link(first, root() / "second");
         return first;
       },
       {.max_bytes = 10, .one_link = true},
       FileError::SeveralLinks},
      {"second name where names do not matter",
       [&] { return root() / "second"; },
       {.max_bytes = 10},
       {}},
      {"open to others",
       [&] { return put("open", "x", 0644); },
       {.max_bytes = 10, .private_mode = true},
       FileError::FileNotPrivate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.plant();
    const auto read = read_file(path, c.rules);
    if (c.refused) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, *c.refused) << describe(read.error());
    } else {
      EXPECT_TRUE(read.has_value()) << describe(read.error());
    }
  }
}

TEST_F(FileAccessTest, ReadTakesOnlyTheOwnersNamed) {
  const fs::path file = dir_.write("owned", "x");
  const uid_t self[] = {::geteuid()};
  const uid_t stranger[] = {::geteuid() + 1};
  EXPECT_EQ(read_file(file, {.max_bytes = 1, .owners = self}).value(), "x");
  EXPECT_EQ(read_file(file, {.max_bytes = 1, .owners = stranger}).error().kind,
            FileError::ForeignOwner);
}

// A reader that opened a file just before a writer renamed a new one over it holds a file with
// no name left. It is the whole old file: read it as such, never refuse it.
TEST_F(FileAccessTest, AFileRenamedOverAfterTheOpenIsReadWholeAsTheOldFile) {
  const fs::path file = dir_.write("policy.json", "old and whole");
  const UniqueFd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(private_file::write_atomic(file, std::string("new")).has_value());
  struct stat info {};
  ASSERT_EQ(::fstat(held.get(), &info), 0);
  ASSERT_EQ(info.st_nlink, 0u);
  // The descriptor's name in /proc reopens exactly the file it holds.
  const fs::path same = "/proc/self/fd/" + std::to_string(held.get());
  const auto read = read_file(
      same, {.max_bytes = 100, .links = Links::Follow, .private_mode = true, .one_link = true});
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(*read, "old and whole");
  EXPECT_EQ(read_file(file, {.max_bytes = 100, .one_link = true}).value(), "new");
}

// What a caller reads in parts is checked as a whole read is, on the descriptor it then reads.
TEST_F(FileAccessTest, AFileOpenedForReadingInPartsIsCheckedAsAReadIs) {
  const fs::path file = dir_.write("executable", "0123456789", 0700);
  auto opened = open_to_read(file, {.max_bytes = 10});
  ASSERT_TRUE(opened.has_value()) << describe(opened.error());
  EXPECT_EQ(opened->status.size, 10u);
  EXPECT_EQ(opened->status.mode, 0700u);
  char bytes[16] = {};
  EXPECT_EQ(::read(opened->fd.get(), bytes, sizeof bytes), 10);
  EXPECT_EQ(open_to_read(file, {.max_bytes = 9}).error().kind, FileError::TooLarge);
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_to_read(root() / "fifo", {.max_bytes = 10}).error().kind, FileError::NotRegularFile);
  fs::create_symlink(file, root() / "link");
  EXPECT_EQ(open_to_read(root() / "link", {.max_bytes = 10}).error().kind, FileError::SymbolicLink);
  EXPECT_TRUE(open_to_read(root() / "link", {.max_bytes = 10, .links = Links::Follow}).has_value());
}

TEST_F(FileAccessTest, ANewFileGetsExactlyItsModeAndNeverTakesWhatIsThere) {
  const mode_t old_mask = ::umask(077);
  auto made = create_file(root() / "copy", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << describe(made.error());
  EXPECT_EQ(file_access::status(root() / "copy")->mode, 0755u);
  const fs::path kept = dir_.write("kept", "old");
  fs::create_symlink(kept, root() / "link");
  for (const fs::path& taken : {kept, root() / "link"}) {
    SCOPED_TRACE(taken.string());
    EXPECT_EQ(create_file(taken).error().sys_errno, EEXIST);
  }
  EXPECT_EQ(read_file(kept, {.max_bytes = 3}).value(), "old");
  EXPECT_EQ(file_access::status(root() / "link")->kind, Kind::SymbolicLink);
}

TEST_F(FileAccessTest, ALockFileIsMadeOnceAndOnlyARegularFileIsTaken) {
  const fs::path lock = root() / "deployment.lock";
  const auto made = open_lock_file(lock, 0600);
  ASSERT_TRUE(made.has_value()) << describe(made.error());
  EXPECT_EQ(made->status.mode, 0600u);
  const auto again = open_lock_file(lock);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status.identity, made->status.identity);
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(lock, root() / "link");
  const std::pair<fs::path, FileError> refused[] = {{root() / "fifo", FileError::NotRegularFile},
                                                    {root(), FileError::NotRegularFile},
                                                    {root() / "link", FileError::SymbolicLink}};
  for (const auto& [path, kind] : refused) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(open_lock_file(path).error().kind, kind);
  }
}

TEST_F(FileAccessTest, StatusAndPresenceSeeTheLinkNotItsTarget) {
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  EXPECT_EQ(file_access::presence(root() / "dangling"), true);
  EXPECT_EQ(file_access::status(root() / "dangling")->kind, Kind::SymbolicLink);
  EXPECT_EQ(file_access::status(root() / "dangling", Links::Follow).error().kind,
            FileError::NotFound);
  EXPECT_EQ(file_access::presence(root() / "nowhere"), false);
  // What cannot be looked at is not absent: the error comes back as itself.
  fs::create_symlink(root() / "loop", root() / "loop");
  const auto unknown = file_access::presence(root() / "loop" / "identity.json");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().sys_errno, ELOOP);
  const fs::path file = dir_.write("sized", "12345", 0640);
  const auto seen = file_access::status(file);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind, Kind::Regular);
  EXPECT_EQ(seen->size, 5u);
  EXPECT_EQ(seen->mode, 0640u);
  EXPECT_EQ(seen->group, ::getegid());
  EXPECT_EQ(seen->identity, private_file::identity_at(file));
}

TEST_F(FileAccessTest, ListingNamesEveryEntryWithItsOwnKindAndRefusesALinkedDirectory) {
  dir_.write("a/file", "x");
  fs::create_directory(root() / "a" / "sub");
  fs::create_symlink(root() / "a" / "sub", root() / "a" / "link");
  ASSERT_EQ(::mkfifo((root() / "a" / "fifo").c_str(), 0600), 0);
  const auto listed = list_directory(root() / "a");
  ASSERT_TRUE(listed.has_value());
  std::set<std::pair<std::string, Kind>> seen;
  for (const Entry& entry : *listed) seen.emplace(entry.name, entry.kind);
  EXPECT_EQ(seen, (std::set<std::pair<std::string, Kind>>{{"file", Kind::Regular},
                                                          {"sub", Kind::Directory},
                                                          {"link", Kind::SymbolicLink},
                                                          {"fifo", Kind::Fifo}}));
  EXPECT_EQ(list_directory(root() / "a" / "link").error().kind, FileError::DirectoryNotReal);
  EXPECT_EQ(list_directory(root() / "a", 3).error().kind, FileError::TooLarge);
  EXPECT_EQ(list_directory(root() / "none").error().kind, FileError::NotFound);
}

TEST_F(FileAccessTest, MakeDirectoryGivesItsModeToTheLeafAndTheUmaskToNewParents) {
  const fs::path deep = root() / "x" / "y" / "z";
  const mode_t before = ::umask(0022);
  const auto deep_made = make_directory(deep, {.mode = 0700});
  ::umask(before);
  ASSERT_TRUE(deep_made.has_value());
  for (const fs::path& parent : {root() / "x", root() / "x" / "y"}) {
    EXPECT_EQ(file_access::status(parent)->mode, 0755u) << parent;
  }
  EXPECT_EQ(file_access::status(deep)->mode, 0700u);
  // A parent already there keeps its mode.
  ::chmod((root() / "x").c_str(), 0750);
  ASSERT_TRUE(make_directory(root() / "x" / "w", {.mode = 0700}).has_value());
  EXPECT_EQ(file_access::status(root() / "x")->mode, 0750u);
  ::chmod(deep.c_str(), 0755);
  ASSERT_TRUE(make_directory(deep, {.mode = 0700}).has_value());
  EXPECT_EQ(file_access::status(deep)->mode, 0700u);
  EXPECT_EQ(make_directory(deep, {.fresh = true}).error().sys_errno, EEXIST);
  fs::create_symlink(deep, root() / "linked");
  EXPECT_EQ(make_directory(root() / "linked").error().kind, FileError::DirectoryNotReal);
  dir_.write("plain", "x");
  EXPECT_FALSE(make_directory(root() / "plain").has_value());

  // Beside a held descriptor: made with its mode whatever the umask, never over a name in use.
  const auto held = open_directory(root());
  ASSERT_TRUE(held.has_value());
  const mode_t old_mask = ::umask(0077);
  const auto made = make_directory_at(held->get(), "beside", 0750);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << describe(made.error());
  EXPECT_EQ(file_access::status(root() / "beside")->mode, 0750u);
  for (const char* taken : {"beside", "linked", "plain"}) {
    EXPECT_EQ(make_directory_at(held->get(), taken).error().sys_errno, EEXIST) << taken;
  }
}

TEST_F(FileAccessTest, RemovalsFollowNoLink) {
  const fs::path outside = dir_.write("outside/kept", "x");
  dir_.write("tree/a/b/file", "x");
  fs::create_symlink(root() / "outside", root() / "tree" / "a" / "to-outside");
  fs::create_symlink(root() / "outside", root() / "tree-link");

  EXPECT_EQ(remove_tree(root() / "tree-link").value(), 1u);  // the link, not what it names
  EXPECT_EQ(file_access::presence(outside), true);
  EXPECT_EQ(remove_tree(root() / "tree").value(), 5u);
  EXPECT_EQ(file_access::presence(root() / "tree"), false);
  EXPECT_EQ(file_access::presence(outside), true);
  EXPECT_EQ(remove_tree(root() / "tree").value(), 0u);

  fs::create_symlink(outside, root() / "file-link");
  EXPECT_TRUE(remove_file(root() / "file-link").value());
  EXPECT_EQ(file_access::presence(outside), true);
  EXPECT_FALSE(remove_file(root() / "file-link").value());
  EXPECT_EQ(remove_file(root() / "outside").error().kind, FileError::NotRegularFile);
  EXPECT_FALSE(remove_directory(root() / "outside").has_value());  // not empty
  EXPECT_TRUE(remove_file(outside).value());
  EXPECT_TRUE(remove_directory(root() / "outside").value());
}

// A kept descriptor is of a regular file or of a real directory, and opening one never waits on
// what a stranger put at the name.
TEST_F(FileAccessTest, OpenKeepsADescriptorOnlyOfWhatWasAsked) {
  const fs::path file = dir_.write("file", "x");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(file, root() / "link");
  fs::create_directory(root() / "sub");
  fs::create_symlink(root() / "sub", root() / "sub-link");
  struct Case {
    std::string name;
    OpenRules rules;
    std::optional<FileError> refused;  // none: opened
    int sys_errno = 0;                 // checked when not 0
  };
  const std::vector<Case> cases = {
      {"file", {}, {}},
      {"file", {.write = true, .create = true}, {}},
      {"file", {.create = true, .exclusive = true}, FileError::Io, EEXIST},
      {"none", {}, FileError::NotFound},
      {"fifo", {}, FileError::NotRegularFile},
      {"fifo", {.write = true, .create = true}, FileError::NotRegularFile},
      {"link", {}, FileError::SymbolicLink},
      {"link", {.links = Links::Follow}, {}},
      {"sub", {}, FileError::NotRegularFile},
      {"sub", {.write = true}, FileError::NotRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_file(root() / c.name, c.rules);
    if (c.refused) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, *c.refused) << describe(opened.error());
      if (c.sys_errno != 0) {
        EXPECT_EQ(opened.error().sys_errno, c.sys_errno);
      }
    } else {
      ASSERT_TRUE(opened.has_value()) << describe(opened.error());
      EXPECT_TRUE(opened->valid());
    }
  }

  const auto made = open_file(root() / "made", {.write = true, .create = true, .exclusive = true});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(file_access::status(root() / "made")->mode, 0600u);

  const auto dir = open_directory(root());
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(open_file_at(dir->get(), "file").has_value());
  EXPECT_EQ(open_file_at(dir->get(), "link").error().kind, FileError::SymbolicLink);
  EXPECT_TRUE(open_directory_at(dir->get(), "sub").has_value());
  EXPECT_EQ(open_directory_at(dir->get(), "sub-link").error().kind, FileError::DirectoryNotReal);
  EXPECT_EQ(open_directory_at(dir->get(), "file").error().kind, FileError::DirectoryNotReal);
  EXPECT_EQ(open_directory(root() / "sub-link").error().kind, FileError::DirectoryNotReal);
  EXPECT_TRUE(open_directory(root() / "sub-link", Links::Follow).has_value());
  EXPECT_EQ(open_directory(root() / "fifo").error().kind, FileError::DirectoryNotReal);
  EXPECT_EQ(open_directory(root() / "none").error().kind, FileError::NotFound);

  EXPECT_EQ(status_at(dir->get(), "link")->kind, Kind::SymbolicLink);
  EXPECT_EQ(status_at(dir->get(), "file")->identity, private_file::identity_at(file));
  EXPECT_EQ(status_at(dir->get(), "none").error().kind, FileError::NotFound);
  EXPECT_TRUE(remove_file_at(dir->get(), "link").value());
  EXPECT_EQ(file_access::presence(file), true);
  EXPECT_FALSE(remove_file_at(dir->get(), "link").value());
  EXPECT_EQ(remove_file_at(dir->get(), "sub").error().kind, FileError::NotRegularFile);
}

TEST_F(FileAccessTest, MoveReplacesOnlyWhenAsked) {
  const fs::path from = dir_.write("from", "new");
  const fs::path to = dir_.write("to", "old");
  EXPECT_EQ(move(from, to, {.replace = false}).error().sys_errno, EEXIST);
  EXPECT_EQ(read_file(to, {.max_bytes = 3}).value(), "old");
  ASSERT_TRUE(move(from, to, {.sync_directory = true}).has_value());
  EXPECT_EQ(read_file(to, {.max_bytes = 3}).value(), "new");
  EXPECT_EQ(file_access::presence(from), false);
}

TEST_F(FileAccessTest, LinksAreReadAndReplacedInOneStep) {
  ASSERT_TRUE(replace_link(root() / "current", "releases/1").has_value());
  EXPECT_EQ(read_link(root() / "current").value(), "releases/1");
  ASSERT_TRUE(replace_link(root() / "current", "releases/2").has_value());
  EXPECT_EQ(read_link(root() / "current").value(), "releases/2");
  EXPECT_EQ(list_directory(root())->size(), 1u);  // no temporary left beside it
  dir_.write("plain", "x");
  EXPECT_EQ(read_link(root() / "plain").error().kind, FileError::InvalidPath);
}

TEST_F(FileAccessTest, ALinkMadeUnderTheCallersOwnTemporaryNameReplacesWhatAnEarlierRunLeftThere) {
  fs::create_symlink("stale", root() / ".current.tmp");
  std::optional<std::string> seen_before_move;
  const LinkRules rules{.temporary_name = ".current.tmp", .before_move = [&] {
                          seen_before_move = read_link(root() / ".current.tmp").value_or("");
                        }};
  ASSERT_TRUE(replace_link(root() / "current", "versions/2", rules).has_value());
  EXPECT_EQ(seen_before_move, "versions/2");
  EXPECT_EQ(read_link(root() / "current").value(), "versions/2");
  EXPECT_EQ(file_access::presence(root() / ".current.tmp"), false);
  EXPECT_EQ(replace_link(root() / "current", "x", {.temporary_name = "a/b"}).error().kind,
            FileError::InvalidPath);
}

TEST_F(FileAccessTest, ResolveAndFreeSpace) {
  fs::create_directory(root() / "real");
  fs::create_symlink(root() / "real", root() / "alias");
  EXPECT_EQ(resolve(root() / "alias").value(), resolve(root() / "real").value());
  EXPECT_EQ(resolve(root() / "none").error().kind, FileError::NotFound);
  const auto space = free_space(root());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->capacity, 0u);
  EXPECT_LE(space->available, space->capacity);
}

TEST_F(FileAccessTest, ARefusedReadStillSaysWhatWasOpened) {
  const fs::path big = dir_.write("big", "0123456789", 0640);
  Status opened;
  EXPECT_EQ(read_file(big, {.max_bytes = 4}, &opened).error().kind, FileError::TooLarge);
  EXPECT_EQ(opened.size, 10u);
  EXPECT_EQ(opened.mode, 0640u);
  EXPECT_EQ(opened.identity, private_file::identity_at(big));
  // Nothing opened: the status is left as it was.
  Status untouched;
  untouched.size = 77;
  EXPECT_EQ(read_file(root() / "none", {.max_bytes = 4}, &untouched).error().kind,
            FileError::NotFound);
  EXPECT_EQ(untouched.size, 77u);
}

TEST_F(FileAccessTest, APrefixReadTakesTheFirstBytesOfALargerFile) {
  const fs::path big = dir_.write("big", "0123456789");
  EXPECT_EQ(read_file(big, {.max_bytes = 4, .prefix = true}).value(), "0123");
  EXPECT_EQ(read_file(big, {.max_bytes = 10, .prefix = true}).value(), "0123456789");
  EXPECT_EQ(read_file(big, {.max_bytes = 40, .prefix = true}).value(), "0123456789");
  // The other rules still hold.
  ::chmod(big.c_str(), 0644);
  EXPECT_EQ(read_file(big, {.max_bytes = 4, .private_mode = true, .prefix = true}).error().kind,
            FileError::FileNotPrivate);
}

TEST_F(FileAccessTest, AListingWithABoundTakesTheFirstEntriesAndSaysMoreAreThere) {
  for (const char* name : {"a", "b", "c"}) dir_.write(std::string("d/") + name, "x");
  fs::create_directory_symlink(root() / "d", root() / "linked");
  const auto all = list_entries(root() / "d", {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->entries.size(), 3u);
  EXPECT_FALSE(all->more);
  const auto first = list_entries(root() / "d", {.max_entries = 2});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->entries.size(), 2u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(list_entries(root() / "linked", {}).error().kind, FileError::DirectoryNotReal);
  EXPECT_EQ(list_entries(root() / "linked", {.links = Links::Follow})->entries.size(), 3u);
}

TEST_F(FileAccessTest, DirectoriesOpenForCallsBeneathThem) {
  dir_.write("d/file", "x");
  fs::create_symlink(root() / "d" / "file", root() / "d" / "link");
  fs::create_directory_symlink(root() / "d", root() / "linked");
  EXPECT_EQ(open_directory(root() / "linked").error().kind, FileError::DirectoryNotReal);
  EXPECT_EQ(open_directory(root() / "d" / "file").error().kind, FileError::DirectoryNotReal);
  ASSERT_TRUE(open_directory(root() / "linked", Links::Follow).has_value());
  const auto dir = open_directory(root() / "d");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(status_at(dir->get(), "file")->kind, Kind::Regular);
  EXPECT_EQ(status_at(dir->get(), "link")->kind, Kind::SymbolicLink);
  EXPECT_EQ(status_at(dir->get(), "link", Links::Follow)->kind, Kind::Regular);
  EXPECT_EQ(status_at(dir->get(), "none").error().kind, FileError::NotFound);
  EXPECT_EQ(read_file_at(dir->get(), "file", {.max_bytes = 1}).value(), "x");
}

TEST_F(FileAccessTest, LockAndScratchFilesOpenOnlyRegularFilesOfTheirOwn) {
  const fs::path lock = root() / "state.lock";
  ASSERT_TRUE(open_lock_file(lock).has_value());  // made when missing
  EXPECT_EQ(file_access::status(lock)->mode, 0600u);
  ASSERT_TRUE(open_lock_file(lock).has_value());  // and opened again when there
  const fs::path fifo = root() / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(open_lock_file(fifo).error().kind, FileError::NotRegularFile);  // never waits
  fs::create_symlink(lock, root() / "link.lock");
  EXPECT_EQ(open_lock_file(root() / "link.lock").error().kind, FileError::SymbolicLink);

  const fs::path scratch = root() / "scratch";
  const auto made = create_file(scratch, 0640);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(::write(made->get(), "ab", 2), 2);
  EXPECT_EQ(file_access::status(scratch)->mode, 0640u);
  EXPECT_EQ(create_file(scratch).error().sys_errno, EEXIST);
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  EXPECT_EQ(create_file(root() / "dangling").error().sys_errno, EEXIST);
  EXPECT_EQ(file_access::presence(root() / "nowhere"), false);

  ASSERT_TRUE(set_mode(scratch, 0600).has_value());
  EXPECT_EQ(file_access::status(scratch)->mode, 0600u);
  EXPECT_EQ(set_mode(root() / "none", 0600).error().kind, FileError::NotFound);
}

std::mutex g_seen_mutex;
std::vector<std::pair<std::string, std::string>> g_seen;

void remember(std::string_view what, std::string_view path) {
  const std::lock_guard lock(g_seen_mutex);
  g_seen.emplace_back(what, path);
}

TEST_F(FileAccessTest, ThePathObserverLearnsEveryPathTheHelpersTouch) {
  const fs::path file = dir_.write("seen", "x");
  fs::create_directory(root() / "d");
  io_thread::set_path_observer(&remember);
  (void)read_file(file, {.max_bytes = 1});
  (void)list_directory(root() / "d");
  (void)private_file::write_atomic(root() / "d" / "written", std::string("y"));
  (void)remove_file(root() / "d" / "written");
  io_thread::set_path_observer(nullptr);
  (void)read_file(file, {.max_bytes = 1});  // no longer observed
  const std::lock_guard lock(g_seen_mutex);
  std::set<std::string> paths;
  for (const auto& [what, path] : g_seen) paths.insert(path);
  const std::string real = resolve(root()).value().string();
  EXPECT_EQ(g_seen.size(), 4u);
  EXPECT_TRUE(paths.contains(file.string()));
  EXPECT_TRUE(paths.contains((root() / "d").string()));
  // A write names its directory by descriptor; the observer still learns the whole path.
  EXPECT_TRUE(paths.contains(real + "/d/written")) << ::testing::PrintToString(paths);
  EXPECT_TRUE(paths.contains((root() / "d" / "written").string()));
}

}  // namespace
}  // namespace kelvo_support::file_access
