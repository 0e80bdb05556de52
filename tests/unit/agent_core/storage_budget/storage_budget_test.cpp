#include "agent_core/storage_budget/storage_budget.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace sb = kelvo_agent_core::storage_budget;
namespace fs = std::filesystem;
using std::chrono::seconds;

const sb::WallTime kNow{seconds(1'700'000'000)};

// A file of `size` bytes under the base, last modified `age` before kNow.
void put(const kelvo_test::TempDir& base, const std::string& name, std::size_t size,
         seconds age = seconds(0)) {
  const auto file = base.write(name, std::string(size, 'x'));
  const auto modified = std::chrono::duration_cast<seconds>((kNow - age).time_since_epoch());
  const timespec times[2] = {{modified.count(), 0}, {modified.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(StorageBudget, AccountingCountsRegularFilesOnlyAndSkipsLinks) {
  kelvo_test::TempDir base;
  put(base, "lan-blobs/a", 10);
  put(base, "llm-models/a.gguf", 100);
  put(base, "llm-models/sub/b.gguf", 50);
  put(base, "elsewhere/big", 5000);
  fs::create_symlink(base.path() / "elsewhere/big", base.path() / "llm-models/link.gguf");
  fs::create_directory_symlink(base.path() / "elsewhere", base.path() / "lan-incoming");
  // lan-incoming is itself a link to a directory: the store is read through it; the stores
  // below it never follow one.
  put(base, "collection-shards/s/t/u", 3);

  const auto usage = sb::account_pool_stores(sb::PoolStores::beside(base.path()));
  EXPECT_EQ(usage.lan_blobs_bytes, 10U);
  EXPECT_EQ(usage.llm_models_bytes, 150U);
  EXPECT_EQ(usage.lan_incoming_bytes, 5000U);
  EXPECT_EQ(usage.collection_shards_bytes, 3U);
  EXPECT_EQ(usage.used_bytes(), 5163U);
  EXPECT_FALSE(usage.truncated);
  // a.gguf, sub, b.gguf, link.gguf, big, s, t, u
  EXPECT_EQ(usage.entries_scanned, 9U);
}

TEST(StorageBudget, BoundsCutTheWalkShortAndSaySo) {
  struct Case {
    const char* name;
    std::uint64_t entry_bound;
    int nesting;  // directories below lan-blobs, one byte in each, plus one at the top
    std::size_t incoming_files;
    std::size_t shard_files;
    sb::PoolStoreUsage expected;
  };
  const std::vector<Case> cases = {
      {"missing stores are empty, not cut", sb::kEntryBound, -1, 0, 0, {}},
      {"eight levels are read whole",
       sb::kEntryBound,
       8,
       0,
       0,
       {.lan_blobs_bytes = 9, .entries_scanned = 17}},
      {"the ninth level is not read",
       sb::kEntryBound,
       9,
       0,
       0,
       {.lan_blobs_bytes = 9, .entries_scanned = 18, .truncated = true}},
      {"the entry bound ends this store and every later one",
       3,
       0,
       3,
       2,
       {.lan_blobs_bytes = 1, .lan_incoming_bytes = 2, .entries_scanned = 3, .truncated = true}},
      {"a bound reached exactly at the end cuts nothing",
       5,
       0,
       4,
       0,
       {.lan_blobs_bytes = 1, .lan_incoming_bytes = 4, .entries_scanned = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir base;
    if (c.nesting >= 0) {
      std::string dir = "lan-blobs";
      put(base, dir + "/f", 1);
      for (int level = 1; level <= c.nesting; ++level) {
        dir += "/d";
        put(base, dir + "/f", 1);
      }
    }
    for (std::size_t i = 0; i < c.incoming_files; ++i) {
      put(base, "lan-incoming/f" + std::to_string(i), 1);
    }
    for (std::size_t i = 0; i < c.shard_files; ++i) {
      put(base, "collection-shards/f" + std::to_string(i), 1);
    }
    EXPECT_EQ(sb::account_pool_stores(sb::PoolStores::beside(base.path()), c.entry_bound),
              c.expected);
  }
}

struct StoredFile {
  std::string name;
  std::size_t size;
  seconds age;
};

TEST(StorageBudget, ReclaimTakesStaleIncomingThenOldestModelsUntilEnough) {
  struct Case {
    const char* name;
    std::vector<StoredFile> files;
    std::uint64_t needed;
    std::set<std::string> deleted;
    sb::Reclaimed reclaimed;
  };
  const std::vector<StoredFile> mixed = {
      {"lan-incoming/fresh", 5, seconds(3599)},
      {"lan-incoming/stale", 7, seconds(3600)},
      {"lan-incoming/older", 11, seconds(7200)},
      {"llm-models/old.gguf", 100, seconds(50)},
      {"llm-models/new.gguf", 30, seconds(10)},
      {"llm-models/notes.txt", 1000, seconds(99999)},
      {"llm-models/OLD.GGUF", 1000, seconds(99999)},
      {"llm-models/deep/x.gguf", 1000, seconds(99999)},
  };
  const std::vector<Case> cases = {
      {"nothing needed deletes nothing", mixed, 0, {}, {}},
      {"the oldest stale incoming file alone when it is enough",
       mixed,
       3,
       {"lan-incoming/older"},
       {11, 1}},
      {"stale incoming before any model; a file under an hour old stays",
       mixed,
       18,
       {"lan-incoming/older", "lan-incoming/stale"},
       {18, 2}},
      {"a small remainder still takes the whole oldest model",
       mixed,
       19,
       {"lan-incoming/older", "lan-incoming/stale", "llm-models/old.gguf"},
       {118, 3}},
      {"everything deletable goes when it is not enough",
       mixed,
       1'000'000,
       {"lan-incoming/older", "lan-incoming/stale", "llm-models/old.gguf", "llm-models/new.gguf"},
       {148, 4}},
      {"equal times: the path that sorts first goes first",
       {{"llm-models/b.gguf", 4, seconds(5)}, {"llm-models/a.gguf", 4, seconds(5)}},
       1,
       {"llm-models/a.gguf"},
       {4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir base;
    for (const auto& file : c.files) put(base, file.name, file.size, file.age);
    fs::create_symlink(base.path() / "llm-models/old.gguf", base.path() / "llm-models/z.gguf");

    const auto stores = sb::PoolStores::beside(base.path());
    EXPECT_EQ(sb::reclaim_over_budget(stores, c.needed, kNow), c.reclaimed);
    for (const auto& file : c.files) {
      EXPECT_EQ(fs::exists(base.path() / file.name), !c.deleted.contains(file.name)) << file.name;
    }
    EXPECT_TRUE(fs::is_symlink(base.path() / "llm-models/z.gguf"));
  }
}

TEST(StorageBudget, CandidateListingsAreBoundedAndSpareOnePath) {
  kelvo_test::TempDir base;
  for (int i = 0; i < 6; ++i) put(base, "m/" + std::to_string(i) + ".gguf", 1, seconds(100 - i));
  const auto all = sb::model_reclaim_candidates(base.path() / "m", std::nullopt);
  ASSERT_EQ(all.size(), 6U);
  EXPECT_EQ(all.front().path, base.path() / "m/0.gguf");
  EXPECT_EQ(all.back().path, base.path() / "m/5.gguf");

  EXPECT_EQ(sb::model_reclaim_candidates(base.path() / "m", std::nullopt, 4).size(), 4U);
  const auto spared = sb::model_reclaim_candidates(base.path() / "m", base.path() / "m/0.gguf");
  ASSERT_EQ(spared.size(), 5U);
  EXPECT_EQ(spared.front().path, base.path() / "m/1.gguf");
  EXPECT_TRUE(sb::stale_incoming_candidates(base.path() / "absent", kNow).empty());
}

TEST(StorageBudget, AFileThatCannotBeDeletedCountsNothing) {
  kelvo_test::TempDir base;
  put(base, "m/a.gguf", 10, seconds(2));
  put(base, "m/b.gguf", 20, seconds(1));
  const auto candidates = sb::model_reclaim_candidates(base.path() / "m", std::nullopt);
  fs::remove(base.path() / "m/a.gguf");
  EXPECT_EQ(sb::reclaim_files(candidates, 5), (sb::Reclaimed{20, 1}));
}

}  // namespace
