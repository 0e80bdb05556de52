#include "agent/daemon/storage_step.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_support::Timestamp;

const Timestamp kNow = Timestamp::from_unix(1'700'000'000);

contribution::PolicyState policy_state(std::string_view status, std::string_view extra = "") {
  if (status == "missing") return {contribution::PolicyStatus::Missing, std::nullopt};
  if (status == "invalid") return {contribution::PolicyStatus::Invalid, std::nullopt};
  const std::string text =
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0)" +
      std::string(extra) + "}";
  auto policy = contribution::parse_contribution_policy(text);
  EXPECT_TRUE(policy) << text;
  return {contribution::PolicyStatus::Loaded, *policy};
}

void put(const kelvo_test::TempDir& base, const std::string& name, std::size_t size,
         std::int64_t age_seconds) {
  const auto file = base.write(name, std::string(size, 'x'));
  const std::int64_t modified = kNow.unix_seconds() - age_seconds;
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct Recorded {
  std::vector<std::pair<std::string, bj::object>> events;
  Emit sink() {
    return [this](std::string_view name, const bj::object& fields) {
      events.emplace_back(std::string(name), fields);
    };
  }
};

TEST(StorageStep, DrainsToTheBudgetAndNeverOnAnUnreadablePolicy) {
  struct Case {
    const char* name;
    contribution::PolicyState policy;
    std::set<std::string> deleted;
    std::optional<bj::object> drained;  // the event's numbers, when one is due
    std::uint64_t budget_in_view;
    bool consented;
  };
  // 20 bytes stale incoming, 5 fresh incoming, 100 + 50 in models, 1000 in blobs: 1175 in all.
  const std::vector<std::string> deletable = {"lan-incoming/stale", "llm-models/a.gguf",
                                              "llm-models/b.gguf"};
  const auto drained = [](std::uint64_t needed, std::uint64_t freed, std::uint64_t removed,
                          std::uint64_t budget) {
    return bj::object{{"bytesNeeded", needed},
                      {"filesReclaimedBytes", freed},
                      {"filesRemoved", removed},
                      {"budgetBytes", budget}};
  };
  const std::vector<Case> cases = {
      {"no policy: budget 0, every deletable file goes",
       policy_state("missing"),
       {deletable.begin(), deletable.end()},
       drained(1175, 170, 3, 0),
       0,
       false},
      {"no budget in the policy counts as 0",
       policy_state("loaded"),
       {deletable.begin(), deletable.end()},
       drained(1175, 170, 3, 0),
       0,
       false},
      {"an unreadable policy deletes nothing", policy_state("invalid"), {}, std::nullopt, 0, false},
      {"usage equal to the budget",
       policy_state("loaded", R"(,"storageBudgetBytes":1175)"),
       {},
       std::nullopt,
       1175,
       true},
      {"stale incoming first, then the oldest model",
       policy_state("loaded", R"(,"storageBudgetBytes":1100)"),
       {"lan-incoming/stale", "llm-models/a.gguf"},
       drained(75, 120, 2, 1100),
       1100,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir base;
    put(base, "lan-incoming/stale", 20, 3600);
    put(base, "lan-incoming/fresh", 5, 3599);
    put(base, "llm-models/a.gguf", 100, 20);
    put(base, "llm-models/b.gguf", 50, 10);
    put(base, "lan-blobs/blob", 1000, 99999);
    auto control = control::ControlState::create(control::ControlStateOptions{});
    Recorded recorded;
    const StorageContext context{.state_dir = base.path(),
                                 .utc = [] { return kNow; },
                                 .free_space = [](const fs::path&) { return std::nullopt; },
                                 .control = control,
                                 .emit = recorded.sink()};
    StorageBookkeeping bookkeeping;
    storage_step(bookkeeping, context, c.policy);

    for (const auto& name :
         std::vector<std::string>{"lan-incoming/stale", "lan-incoming/fresh", "llm-models/a.gguf",
                                  "llm-models/b.gguf", "lan-blobs/blob"}) {
      EXPECT_EQ(fs::exists(base.path() / name), !c.deleted.contains(name)) << name;
    }
    const auto view = control->snapshot().storage.as_object();
    EXPECT_EQ(view.at("budgetBytes").to_number<std::uint64_t>(), c.budget_in_view);
    EXPECT_EQ(view.at("consented").as_bool(), c.consented);
    EXPECT_TRUE(view.at("freeBytes").is_null());
    EXPECT_EQ(view.at("accountedAt").as_string(), "2023-11-14T22:13:20Z");
    if (!c.drained) {
      EXPECT_TRUE(recorded.events.empty());
      EXPECT_TRUE(view.at("lastEvent").is_null());
      EXPECT_EQ(view.at("usedBytes").to_number<std::uint64_t>(), 1175U);
      continue;
    }
    ASSERT_EQ(recorded.events.size(), 1U);
    const auto& [event, fields] = recorded.events[0];
    EXPECT_EQ(event, "storage-drained");
    for (const auto& [key, value] : *c.drained) EXPECT_EQ(fields.at(key), value) << key;
    EXPECT_EQ(fields.at("trigger").as_string(), "cycle");
    EXPECT_EQ(fields.at("blobsMarked").as_int64(), 0);
    // The view is taken again after the deletions and carries the reclaim's record.
    const auto& last = view.at("lastEvent").as_object();
    EXPECT_EQ(last.at("kind").as_string(), "drained");
    EXPECT_EQ(last.at("at").as_string(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(last.at("filesRemoved"), fields.at("filesRemoved"));
    EXPECT_EQ(view.at("usedBytes").to_number<std::uint64_t>(),
              1175U - fields.at("filesReclaimedBytes").to_number<std::uint64_t>());
    EXPECT_EQ(view.at("stores").at("lanBlobsBytes").to_number<std::uint64_t>(), 1000U);
  }
}

TEST(StorageStep, BlobsOverBudgetAreReportedAtEveryAccounting) {
  kelvo_test::TempDir base;
  put(base, "collection-shards/shard", 10, 0);
  Recorded recorded;
  const StorageContext context{.state_dir = base.path(), .emit = recorded.sink()};
  StorageBookkeeping bookkeeping;
  for (int cycle = 0; cycle < 2; ++cycle)
    storage_step(bookkeeping, context, policy_state("missing"));
  ASSERT_EQ(recorded.events.size(), 2U);
  EXPECT_EQ(recorded.events[1].second.at("filesRemoved").to_number<std::uint64_t>(), 0U);
  EXPECT_EQ(recorded.events[1].second.at("bytesNeeded").to_number<std::uint64_t>(), 10U);
  EXPECT_TRUE(fs::exists(base.path() / "collection-shards/shard"));
}

TEST(StorageStep, RunsFirstThenEveryFourthCycleOrAfterAPolicyChange) {
  StorageBookkeeping never_accounted;
  StorageBookkeeping accounted;
  accounted.usage = storage_budget::PoolStoreUsage{};
  struct Case {
    bool policy_changed;
    const StorageBookkeeping* bookkeeping;
    std::uint64_t cycle;
    bool due;
  };
  const std::vector<Case> cases = {
      {false, &never_accounted, 1, true}, {false, &accounted, 2, false},
      {false, &accounted, 4, true},       {true, &accounted, 5, true},
      {false, &accounted, 7, false},      {false, &accounted, 8, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage_step_due(c.policy_changed, *c.bookkeeping, c.cycle), c.due) << c.cycle;
  }
}

}  // namespace
}  // namespace kelvo_agent::daemon
