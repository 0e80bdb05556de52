#include "agent/app_operations/app_operation_custody.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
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
#include "journal_records.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace custody = kelvo_agent::app_operation_custody;
namespace persistence = kelvo_agent::app_operation_persistence;
namespace ops = kelvo_agent::app_operations;
using kelvo_support::Uuid;
using kelvo_test::journal_records::kNode;
using persistence::PersistenceOutcome;
namespace fs = std::filesystem;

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
    bool fence_unwritten = false;  // created, killed before its bytes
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
      {"fence created, not yet written", live, true, true, true, true},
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
    if (c.fence) state.write("app-operations-retirement.json", c.fence_unwritten ? "" : marker);
    if (c.fence && !c.fence_unwritten) {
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

// Waits, at most five seconds, until `name` is created or renamed into the watched directory.
void wait_for_name(int watch, std::string_view name) {
  alignas(inotify_event) char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == name) return;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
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
    // Every third kill is aimed: it lands as soon as the fence appears, before or while its
    // bytes are written, which timed pauses on a fast disk seldom reach.
    const bool aimed = round % 3 == 2;
    const int watch = aimed ? ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) : -1;
    if (aimed) {
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, state.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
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
    std::uint32_t pause = 0;
    if (aimed) {
      wait_for_name(watch, custody::kFenceName);
      ::close(watch);
    } else {
      pause = static_cast<std::uint32_t>(earliest +
                                         random() % std::max<std::uint32_t>(latest - earliest, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool fenced = fs::exists(state.path() / "app-operations-retirement.json");
    if (WIFSIGNALED(status) && fenced) {
      ++killed_mid_way;
    } else if (aimed) {
      // An aimed kill teaches the timed ones nothing.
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
