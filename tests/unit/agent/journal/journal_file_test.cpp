#include "agent/journal/journal_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/json_record.hpp"
#include "support/slurp.hpp"

namespace kelvo_agent::journal {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;

// A ready journal whose node id matches its grant's.
std::string sample_text() {
  return kelvo_test::fixture_text("journal/native_ready_to_submit.json");
}

const WorkJournal& sample() {
  static const WorkJournal journal = [] {
    auto read = json::read<WorkJournal>(sample_text());
    if (!read) throw std::runtime_error(read.error().to_string());
    return *read;
  }();
  return journal;
}

// A journal whose output text, and so whose length, depends on its number.
WorkJournal numbered(std::uint64_t sequence) {
  WorkJournal journal = sample();
  auto& phase = std::get<NativeReadyPhase>(journal.phase);
  phase.metering.runtime_milliseconds = sequence;
  phase.output_base64.assign(static_cast<std::size_t>((sequence * 7919u) % 8000u),
                             static_cast<char>('A' + sequence % 26));
  return journal;
}

// The number of a journal that `numbered` made, whole, or none.
std::optional<std::uint64_t> number_of(const WorkJournal& journal) {
  const auto* phase = std::get_if<NativeReadyPhase>(&journal.phase);
  if (phase == nullptr) return std::nullopt;
  const std::uint64_t sequence = phase->metering.runtime_milliseconds;
  if (journal != numbered(sequence)) return std::nullopt;
  return sequence;
}

// A fresh private directory (mkdtemp gives 0700) removed with everything in it.
class PrivateDir {
 public:
  explicit PrivateDir(const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / "kelvo-journal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

using kelvo_test::slurp;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) return 0;
  return meta.st_mode & 07777;
}

class JournalFileTest : public ::testing::Test {
 protected:
  PrivateDir dir;
  fs::path journal = dir / "work-journal.json";
  const fs::perms private_mode = fs::perms::owner_read | fs::perms::owner_write;
};

TEST_F(JournalFileTest, NothingAtThePathIsNoJournal) {
  auto loaded = load(journal);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(JournalFileTest, StoredJournalLoadsBackAsWrittenWithoutALineBreak) {
  ASSERT_TRUE(store(journal, sample()).has_value());
  EXPECT_EQ(slurp(journal), sample_text());
  auto loaded = load(journal);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, sample());
}

TEST_F(JournalFileTest, LoadRefusesASymbolicLinkEvenToAGoodJournal) {
  write_file(dir / "real.json", sample_text(), private_mode);
  fs::create_symlink(dir / "real.json", journal);
  auto loaded = load(journal);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, JournalError::Io);
  EXPECT_EQ(loaded.error().sys_errno, ELOOP);
}

TEST_F(JournalFileTest, LoadAcceptsOnlyPrivateModes) {
  struct Case {
    mode_t mode;
    bool loads;
  };
  for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false},
                        Case{0610, false}, Case{0601, false}}) {
    write_file(journal, sample_text(), static_cast<fs::perms>(c.mode));
    auto loaded = load(journal);
    EXPECT_EQ(loaded.has_value(), c.loads) << std::oct << c.mode;
    if (!c.loads && !loaded) {
      EXPECT_EQ(loaded.error().message(),
                "work journal must be a regular file, at most 1 MiB, without group/world access");
    }
    fs::remove(journal);
  }
}

TEST_F(JournalFileTest, LoadRefusesFilesOthersCouldChange) {
  struct Case {
    std::string name;
    std::function<fs::path()> plant;
    JournalError error;
  };
  const Case cases[] = {
      {"a second link",
       [&] {
         fs::create_hard_link(journal, dir / "second-name.json");
         return journal;
       },
       JournalError::NotPrivateFile},
      {"a directory open to others",
       [&] {
         fs::permissions(dir.path(), static_cast<fs::perms>(0755));
         return journal;
       },
       JournalError::DirectoryNotPrivate},
      {"a linked directory",
       [&] {
         fs::create_directory_symlink(dir.path(), dir / "linked");
         return dir / "linked" / "work-journal.json";
       },
       JournalError::DirectoryNotReal},
      {"another owner",
       [&] {
         if (::chown(journal.c_str(), 12345, 12345) != 0) return fs::path();
         return journal;
       },
       JournalError::NotPrivateFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(journal, sample_text(), private_mode);
    const auto path = c.plant();
    if (path.empty()) {
      std::printf("skipped %s: needs root\n", c.name.c_str());
    } else {
      auto loaded = load(path);
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind, c.error) << loaded.error().message();
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
    fs::remove(dir / "second-name.json");
    fs::remove(dir / "linked");
    fs::remove(journal);
  }
}

TEST_F(JournalFileTest, LoadRefusesADirectoryAndAFifo) {
  fs::create_directory(journal);
  fs::permissions(journal, fs::perms::owner_all);
  auto from_directory = load(journal);
  ASSERT_FALSE(from_directory.has_value());
  EXPECT_EQ(from_directory.error().kind, JournalError::NotPrivateFile);
  fs::remove(journal);

  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  auto from_fifo = load(journal);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_EQ(from_fifo.error().kind, JournalError::NotPrivateFile);
}

TEST_F(JournalFileTest, LoadBoundIsOneMebibyteIncluded) {
  std::string text = sample_text();
  text.resize(kMaxJournalBytes, ' ');  // white space may follow the record
  write_file(journal, text, fs::perms::owner_read);
  auto at_bound = load(journal);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().message();
  EXPECT_TRUE(at_bound->has_value());

  fs::remove(journal);
  write_file(journal, text + " ", fs::perms::owner_read);
  auto over = load(journal);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, JournalError::NotPrivateFile);
}

TEST_F(JournalFileTest, StoreBoundIsOneMebibyteIncludedAndLeavesNothingWhenOver) {
  WorkJournal large = sample();
  auto& output = std::get<NativeReadyPhase>(large.phase).output_base64;
  output.clear();
  output.assign(kMaxJournalBytes - json::write(large).size(), 'Q');
  ASSERT_EQ(json::write(large).size(), kMaxJournalBytes);
  ASSERT_TRUE(store(journal, large).has_value());
  EXPECT_EQ(fs::file_size(journal), kMaxJournalBytes);
  auto loaded = load(journal);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, large);

  output += 'Q';
  auto over = store(journal, large);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "work journal exceeds 1 MiB");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"work-journal.json"});
  EXPECT_EQ(fs::file_size(journal), kMaxJournalBytes);
}

TEST_F(JournalFileTest, StoreRefusesPathsItCannotKeepPrivate) {
  write_file(dir / "plain", "", private_mode);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", static_cast<fs::perms>(0750));
  fs::create_directory(dir / "world");
  fs::permissions(dir / "world", static_cast<fs::perms>(0701));
  struct Case {
    fs::path path;
    JournalError error;
  };
  const Case cases[] = {
      {"work-journal.json", JournalError::NoExplicitParent},
      {dir / "open" / "work-journal.json", JournalError::DirectoryNotPrivate},
      {dir / "world" / "work-journal.json", JournalError::DirectoryNotPrivate},
      {dir / "plain" / "work-journal.json", JournalError::DirectoryNotReal},
      {dir / "absent" / "work-journal.json", JournalError::Io},
      {dir / "bad\xff-name", JournalError::FileNameNotUtf8},
      {dir / "..", JournalError::FileNameNotUtf8},
  };
  for (const Case& c : cases) {
    auto stored = store(c.path, sample());
    ASSERT_FALSE(stored.has_value()) << c.path;
    EXPECT_EQ(stored.error().kind, c.error) << c.path << ": " << stored.error().message();
  }
  EXPECT_TRUE(fs::is_empty(dir / "open"));
  EXPECT_TRUE(fs::is_empty(dir / "world"));
  EXPECT_FALSE(fs::exists("work-journal.json"));
}

// A journal stored through a linked directory could never be loaded back: store refuses the link
// as load does, and so does the check made before anything is journalled.
TEST_F(JournalFileTest, StoreRefusesALinkedParentButReplacesALinkAtThePath) {
  fs::create_directory(dir / "real");
  fs::permissions(dir / "real", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto through_link = store(dir / "linked" / "work-journal.json", sample());
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, JournalError::DirectoryNotReal);
  EXPECT_TRUE(fs::is_empty(dir / "real"));

  write_file(dir / "target.json", "untouched", private_mode);
  fs::create_symlink(dir / "target.json", journal);
  ASSERT_TRUE(store(journal, sample()).has_value());
  EXPECT_FALSE(fs::is_symlink(journal));
  EXPECT_EQ(slurp(dir / "target.json"), "untouched");
  auto loaded = load(journal);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
}

TEST_F(JournalFileTest, DirectoryCheckRefusesWhatStoreAndLoadWouldRefuse) {
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", static_cast<fs::perms>(0750));
  fs::create_directory_symlink(dir.path(), dir / "linked");
  struct Case {
    fs::path path;
    std::optional<JournalError> error;
  };
  const Case cases[] = {
      {journal, std::nullopt},
      {dir / "absent" / "work-journal.json", std::nullopt},
      {dir / "linked" / "work-journal.json", JournalError::DirectoryNotReal},
      {dir / "open" / "work-journal.json", JournalError::DirectoryNotPrivate},
      {"work-journal.json", JournalError::NoExplicitParent},
  };
  for (const Case& c : cases) {
    const auto checked = check_directory(c.path);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << c.path << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.path;
      EXPECT_EQ(checked.error().kind, *c.error) << c.path;
    }
  }
}

TEST_F(JournalFileTest, StoreReplacesWithAPrivateFileAndLeavesNoTemporary) {
  write_file(journal, "old", static_cast<fs::perms>(0644));
  const mode_t previous = ::umask(0);
  auto stored = store(journal, sample());
  ::umask(previous);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(slurp(journal), sample_text());
  EXPECT_EQ(mode_of(journal), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"work-journal.json"});
}

TEST_F(JournalFileTest, RecordChecksRefuseBothWays) {
  WorkJournal other_version = sample();
  other_version.schema_version = "kelvo.agent-work-journal/2";
  WorkJournal other_node = sample();
  other_node.node_id = *kelvo_support::Uuid::parse("22222222-2222-4333-8444-555555555555");
  const struct {
    const char* what;
    WorkJournal journal;
    const char* message;
  } cases[] = {
      {"version", other_version, "unsupported work journal version"},
      {"node", other_node, "work journal node does not match its assignment grant"},
  };
  for (const auto& c : cases) {
    auto stored = store(journal, c.journal);
    ASSERT_FALSE(stored.has_value()) << c.what;
    EXPECT_EQ(stored.error().message(), c.message);
    EXPECT_FALSE(fs::exists(journal)) << c.what;

    write_file(journal, json::write(c.journal), private_mode);
    auto loaded = load(journal);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().message(), c.message);
    fs::remove(journal);
  }
}

TEST_F(JournalFileTest, LoadPassesOnTheReadersErrorAndTakesOnlyWhiteSpaceAfter) {
  const struct {
    std::string text;
    bool loads;
  } cases[] = {
      {sample_text() + " \n\t\r\n", true},
      {sample_text() + "x", false},
      {sample_text() + sample_text(), false},
      {sample_text().substr(0, sample_text().size() / 2), false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(journal, c.text, private_mode);
    auto loaded = load(journal);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.text.size();
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind, JournalError::Json);
      EXPECT_NE(loaded.error().message().find("line 1"), std::string::npos)
          << loaded.error().message();
    }
    fs::remove(journal);
  }
}

TEST_F(JournalFileTest, LeftoverTemporaryIsNeitherReadNorInTheWay) {
  ASSERT_TRUE(store(journal, numbered(1)).has_value());
  const fs::path leftover = dir / ".work-journal.json.5f0e8b61-3d4a-4c1e-9a57-2b8c7d6e1f00.tmp";
  write_file(leftover, "{\"half\":", private_mode);
  auto loaded = load(journal);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, numbered(1));
  ASSERT_TRUE(store(journal, numbered(2)).has_value());
  EXPECT_EQ(number_of(**load(journal)), 2u);
  EXPECT_EQ(slurp(leftover), "{\"half\":");
}

TEST_F(JournalFileTest, ClearRemovesTheEntryAndIsIdempotent) {
  write_file(dir / "target.json", "kept", private_mode);
  fs::create_symlink(dir / "target.json", journal);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto cleared = clear(journal);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
  EXPECT_EQ(slurp(dir / "target.json"), "kept");
  // Nothing to remove: the missing parent is never looked at.
  EXPECT_TRUE(clear(dir / "absent" / "work-journal.json").has_value());
}

TEST_F(JournalFileTest, ClearOfADirectoryIsAnIoError) {
  fs::create_directory(journal);
  auto cleared = clear(journal);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind, JournalError::Io);
}

// Stores numbered journals from `first` on, reporting each number on `acks` once its store has
// returned; runs in a forked child until it is killed and never returns.
[[noreturn]] void store_in_a_loop(const fs::path& path, std::uint64_t first, int acks) {
  for (std::uint64_t sequence = first;; ++sequence) {
    if (!store(path, numbered(sequence))) ::_exit(5);
    if (::write(acks, &sequence, sizeof sequence) != static_cast<ssize_t>(sizeof sequence)) {
      ::_exit(6);
    }
  }
}

// A child stores numbered journals and is killed at random moments. After every kill the file
// holds, whole, the last number the child reported or the one after it.
TEST(JournalFileCrashTest, SurvivesSigkillAtRandomMoments) {
  // A memory-backed directory keeps each store from waiting on the disk's flushes, so the kills
  // land in every step of many stores rather than mostly inside fsync.
  const PrivateDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                    : fs::temp_directory_path());
  const fs::path journal = dir / "work-journal.json";
  constexpr int kKills = 200;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 2000);
  std::uint64_t last_found = 0;
  bool any_found = false;

  for (int kill = 0; kill < kKills; ++kill) {
    int acks[2];
    ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      store_in_a_loop(journal, any_found ? last_found + 1 : 0, acks[1]);
    }
    ::close(acks[1]);

    // The first completed store puts the kill inside the loop rather than at its start.
    std::uint64_t reported = 0;
    ASSERT_EQ(::read(acks[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported))
        << "the store loop ended before its first store";
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the store loop failed with " << WEXITSTATUS(status);
    for (std::uint64_t more = 0;
         ::read(acks[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more);) {
      reported = more;
    }
    ::close(acks[0]);
    ASSERT_TRUE(!any_found || reported >= last_found);

    auto loaded = load(journal);
    ASSERT_TRUE(loaded.has_value()) << "after kill " << kill << ": " << loaded.error().message();
    ASSERT_TRUE(loaded->has_value()) << "journal lost after kill " << kill;
    auto found = number_of(**loaded);
    ASSERT_TRUE(found.has_value()) << "mixed journal after kill " << kill;
    ASSERT_TRUE(*found == reported || *found == reported + 1)
        << "found " << *found << " after reported " << reported;
    EXPECT_EQ(mode_of(journal), 0600u);
    last_found = *found;
    any_found = true;
  }
  // Temporaries of killed stores may stay behind; they never stand in the way of a store.
  ASSERT_TRUE(store(journal, numbered(last_found + 1)));
  EXPECT_EQ(number_of(**load(journal)), last_found + 1);
  for (const auto& name : entries(dir.path())) {
    if (name != "work-journal.json") {
      EXPECT_TRUE(name.starts_with(".work-journal.json.") && name.ends_with(".tmp")) << name;
    }
  }
}

}  // namespace
}  // namespace kelvo_agent::journal
