#include "agent/app_operations/app_operation_custody.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "agent/app_operations/app_operation_persistence.hpp"
#include "agent/app_operations/app_operations.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace custody = kelvo_agent::app_operation_custody;
namespace persistence = kelvo_agent::app_operation_persistence;
namespace ops = kelvo_agent::app_operations;
using persistence::PersistenceOutcome;
using kelvo_support::Uuid;
namespace fs = std::filesystem;

const Uuid kNode = *Uuid::parse("00000000-0000-4000-8000-00000000000a");
const Uuid kOtherNode = *Uuid::parse("00000000-0000-4000-8000-00000000000b");

std::string journal_bytes(const Uuid& node, std::uint64_t revision = 1) {
  ops::Journal journal;
  journal.node_id = node;
  journal.revision = revision;
  return *ops::encode_journal(journal);
}

std::string marker_bytes(const Uuid& node) { return *custody::encode_retirement({node, std::nullopt}); }

// Only the coordination lock file may stay once a retirement is done.
void expect_retired(const kelvo_test::TempDir& state, const std::string& label) {
  EXPECT_FALSE(fs::exists(state.path() / "app-operations")) << label;
  EXPECT_FALSE(fs::exists(state.path() / "app-operations-retirement.json")) << label;
  for (const auto& entry : fs::directory_iterator(state.path())) {
    EXPECT_EQ(entry.path().filename(), "app-operations-coordination.lock") << label;
  }
}

TEST(AppOperationPersistence, LoadsOnceInitialisesOnceAndStopsAfterAFailedWrite) {
  kelvo_test::TempDir state;
  const fs::path dir = state.path() / "app-operations";
  {
    persistence::CustodyPersistence store(dir);
    EXPECT_EQ(store.initialize(journal_bytes(kNode)), PersistenceOutcome::Rejected);
  }
  persistence::CustodyPersistence store(dir);
  auto loaded = store.load_existing();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(store.load_existing().error(), PersistenceOutcome::Rejected);
  EXPECT_EQ(store.initialize(journal_bytes(kNode)), PersistenceOutcome::Written);
  EXPECT_TRUE(fs::exists(dir / "operations.lock"));
  EXPECT_TRUE(fs::exists(state.path() / "app-operations-coordination.lock"));
  EXPECT_EQ(store.write(std::string(4'194'305, 'x')), PersistenceOutcome::TooLarge);
  EXPECT_EQ(store.write(journal_bytes(kNode, 2)), PersistenceOutcome::Written);
  EXPECT_EQ(store.write(""), PersistenceOutcome::Rejected);
  EXPECT_EQ(store.write(journal_bytes(kNode, 3)), PersistenceOutcome::Rejected);

  // While this process holds the journal, a second holder and a retirement are kept out.
  persistence::CustodyPersistence second(dir);
  EXPECT_EQ(second.load_existing().error(), PersistenceOutcome::Rejected);
  const auto started = std::chrono::steady_clock::now();
  auto refused = persistence::forget(state.path(), kNode);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "app operation journal is still in use");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  std::ifstream in(dir / "operations.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), journal_bytes(kNode, 2));
}

TEST(AppOperationPersistence, ALoneLockOfAnInterruptedFirstStartCountsAsNoJournal) {
  kelvo_test::TempDir state;
  ASSERT_EQ(::mkdir((state.path() / "app-operations").c_str(), 0700), 0);
  state.write("app-operations/operations.lock", "");
  persistence::CustodyPersistence store(state.path() / "app-operations");
  auto loaded = store.load_existing();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(store.initialize(journal_bytes(kNode)), PersistenceOutcome::Written);
}

TEST(AppOperationRetirement, MarkersAreReadOnlyInTheirOneForm) {
  const std::string good = marker_bytes(kNode);
  EXPECT_EQ(good.size(), 127U);
  EXPECT_TRUE(custody::decode_retirement(good, kNode).has_value());
  EXPECT_FALSE(custody::decode_retirement(good, kOtherNode).has_value());
  const std::string tag = R"("schemaVersion":"kelvo.agent-app-operations-retirement/1")";
  const std::string node = R"("nodeId":"00000000-0000-4000-8000-00000000000a")";
  for (const std::string& bad : {
           "{" + tag + ", " + node + R"(,"keyReference":null})",
           "{" + node + "," + tag + R"(,"keyReference":null})",
           "{" + tag + "," + node + "}",
           "{" + tag + "," + node + R"(,"keyReference":"00000000-0000-4000-8000-000000000001"})",
           good + "\n"}) {
    EXPECT_FALSE(custody::decode_retirement(bad, kNode).has_value()) << bad;
  }
}

TEST(AppOperationRetirement, ForgetFinishesFromEveryStepAndRetiresABrokenJournal) {
  EXPECT_EQ(persistence::forget("/nonexistent-kelvo-state", Uuid{}).error(),
            "app operation journal retirement is unavailable");
  struct Leftover {
    std::string name;
    std::string journal;  // empty: no journal file
    bool lock;
    bool fence;
    bool directory;
  };
  const std::string live = journal_bytes(kNode, 9);
  const std::string marker = marker_bytes(kNode);
  std::string broken = live;
  broken[20] ^= 0x01;  // inside the schema tag
  const std::vector<Leftover> cases = {
      {"nothing", "", false, false, false},
      {"live journal", live, true, false, true},
      {"journal with one bad byte", broken, true, false, true},
      {"marker written, no fence", marker, true, false, true},
      {"fence written", marker, true, true, true},
      {"journal removed", "", true, true, true},
      {"directory removed", "", false, true, false},
      {"empty directory", "", false, false, true},
      {"lone lock", "", true, false, true},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir state;
    if (c.directory) {
      ASSERT_EQ(::mkdir((state.path() / "app-operations").c_str(), 0700), 0);
    }
    if (!c.journal.empty()) state.write("app-operations/operations.json", c.journal);
    if (c.lock) state.write("app-operations/operations.lock", "kelvo.app-operations-lock/1\n");
    if (c.fence) state.write("app-operations-retirement.json", marker);
    if (c.fence) {
      persistence::CustodyPersistence store(state.path() / "app-operations");
      EXPECT_EQ(store.load_existing().error(), PersistenceOutcome::Rejected) << c.name;
    }
    auto done = persistence::forget(state.path(), kNode);
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error();
    expect_retired(state, c.name);
  }

  // Another node's journal or fence is not this node's to retire.
  kelvo_test::TempDir other;
  ASSERT_EQ(::mkdir((other.path() / "app-operations").c_str(), 0700), 0);
  other.write("app-operations/operations.json", journal_bytes(kOtherNode));
  other.write("app-operations/operations.lock", "kelvo.app-operations-lock/1\n");
  EXPECT_EQ(persistence::forget(other.path(), kNode).error(),
            "app operation journal retirement is unavailable");
  other.write("app-operations-retirement.json", marker_bytes(kOtherNode));
  EXPECT_EQ(persistence::forget(other.path(), kNode).error(),
            "app operation journal retirement is unavailable");
  EXPECT_TRUE(fs::exists(other.path() / "app-operations/operations.json"));
}

TEST(AppOperationRetirement, ForgetKilledAtAnyPointIsFinishedByTheNextRun) {
  std::mt19937 random(105);
  int killed_mid_way = 0;
  // One whole retirement timed first, so the kills spread over its steps on a loaded machine.
  std::uint32_t window = 1000;
  {
    kelvo_test::TempDir state;
    {
      persistence::CustodyPersistence store(state.path() / "app-operations");
      ASSERT_TRUE(store.load_existing().has_value());
      ASSERT_EQ(store.initialize(journal_bytes(kNode)), PersistenceOutcome::Written);
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(persistence::forget(state.path(), kNode).has_value());
    window = static_cast<std::uint32_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count(),
        1000));
  }
  // A loaded machine stretches the window unevenly: keep killing until one kill has landed
  // between the fence and its removal, narrowing the pauses towards that window from what each
  // kill found (nothing fenced yet: later; all done: sooner).
  std::uint32_t earliest = 0;
  std::uint32_t latest = window;
  for (int round = 0; round < 400 && (round < 24 || killed_mid_way == 0); ++round) {
    kelvo_test::TempDir state;
    {
      persistence::CustodyPersistence store(state.path() / "app-operations");
      ASSERT_TRUE(store.load_existing().has_value());
      ASSERT_EQ(store.initialize(journal_bytes(kNode)), PersistenceOutcome::Written);
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ends[0]);
      const char ready = 'r';
      if (::write(ends[1], &ready, 1) != 1) _exit(2);
      _exit(persistence::forget(state.path(), kNode) ? 0 : 1);
    }
    ::close(ends[1]);
    char ready = 0;
    ASSERT_EQ(::read(ends[0], &ready, 1), 1);
    ::close(ends[0]);
    const auto pause = static_cast<std::uint32_t>(
        earliest + random() % std::max<std::uint32_t>(latest - earliest, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool fenced = fs::exists(state.path() / "app-operations-retirement.json");
    if (WIFSIGNALED(status) && fenced) {
      ++killed_mid_way;
    } else if (WIFSIGNALED(status) &&
               fs::exists(state.path() / "app-operations" / "operations.json")) {
      earliest = pause;
      if (earliest >= latest) latest = earliest * 2 + 1;
    } else {
      latest = std::max<std::uint32_t>(pause, 1);
      if (earliest >= latest) earliest = latest / 2;
    }
    auto done = persistence::forget(state.path(), kNode);
    ASSERT_TRUE(done.has_value()) << round << ": " << done.error();
    expect_retired(state, std::to_string(round));
  }
  EXPECT_GT(killed_mid_way, 0) << "no kill landed between the fence and its removal";
}

}  // namespace
