#include "support/writer_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/io_thread.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_support::writer_lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WriterLockTest : public ::testing::Test {
 protected:
  kelvo_test::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

int read_count(const fs::path& file) {
  std::ifstream in(file);
  int count = 0;
  in >> count;
  return count;
}

// Each thread reads a counter file, adds one and writes it back, through its own spelling of the
// path: no increment is lost, whatever spelling the writers use.
TEST_F(WriterLockTest, WritersOfOneFileTakeTurnsWhateverTheSpelling) {
  fs::create_directory(dir_ / "sub");
  const fs::path counter = dir_ / "counter";
  ASSERT_TRUE(private_file::write_atomic(counter, "0").has_value());
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::vector<fs::path> spellings = {counter, dir_ / "sub" / ".." / "counter",
                                           dir_ / "." / "counter", "counter", "sub/../counter"};
  constexpr int kRounds = 300;
  std::vector<std::thread> writers;
  for (const auto& spelling : spellings) {
    writers.emplace_back([spelling] {
      for (int round = 0; round < kRounds; ++round) {
        const auto held = hold(spelling, 60s);
        ASSERT_TRUE(held);
        const int count = read_count(spelling);
        (void)private_file::write_atomic(spelling, std::to_string(count + 1));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  fs::current_path(before);
  EXPECT_EQ(read_count(counter), static_cast<int>(spellings.size()) * kRounds);
}

// A writer of another file is not held up, and a moved lock is released once.
TEST_F(WriterLockTest, OtherFilesAreFreeAndAMovedLockIsReleasedOnce) {
  auto first = hold(dir_ / "a");
  ASSERT_TRUE(first);
  Held moved = std::move(*first);
  std::atomic<bool> other_taken{false};
  std::thread other([&] {
    const auto held = hold(dir_ / "b");
    other_taken = held.has_value();
  });
  other.join();
  EXPECT_TRUE(other_taken);

  std::atomic<bool> same_taken{false};
  std::thread same([&] {
    const auto held = hold(dir_ / "a", 60s);
    same_taken = held.has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(same_taken) << "the lock of a file was taken twice at once";
  moved = Held();
  same.join();
  EXPECT_TRUE(same_taken);
}

// Two writers that each need the same two files, named in opposite orders, finish.
TEST_F(WriterLockTest, SeveralFilesAreTakenInOneOrder) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  std::atomic<int> changes{0};
  const auto change = [&](std::vector<fs::path> files) {
    for (int round = 0; round < 2000; ++round) {
      const auto held = hold_all(files, 60s);
      if (held) ++changes;
    }
  };
  std::thread forward(change, std::vector<fs::path>{a, b});
  std::thread backward(change, std::vector<fs::path>{b, a, dir_ / "." / "b"});
  forward.join();
  backward.join();
  EXPECT_EQ(changes, 4000);
}

// Holds what it is given on a thread of its own until the test lets go, as a writer whose disk
// never gives its write back would.
class StuckWriter {
 public:
  explicit StuckWriter(std::function<void()> take_and_wait_for_release)
      : thread_(std::move(take_and_wait_for_release)) {}
  ~StuckWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool taken = false;
  bool released = false;
  void mark_taken() {
    const std::lock_guard lock(mutex);
    taken = true;
    changed.notify_all();
  }
  bool wait_taken() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return taken; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_released() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [this] { return released; });
  }
};

// Behind a holder that does not let go, a writer's wait ends unheld and says whose file it was;
// a set of files of which one is held is refused whole and leaves none of the others held.
TEST_F(WriterLockTest, AWaitBehindAHolderThatDoesNotLetGoEndsUnheld) {
  const fs::path held_file = dir_ / "registry.json";
  const fs::path free_file = dir_ / "other.json";
  Latch latch;
  {
    const StuckWriter stuck([&] {
      const auto held = hold(held_file);
      latch.mark_taken();
      latch.wait_released();
    });
    ASSERT_TRUE(latch.wait_taken());

    const auto refused = hold(dir_ / "." / "registry.json", 20ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        (dir_ / "." / "registry.json").string() +
        ": busy: another writer of this process was still at work on it after "))
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(" ms; it may be tried again"))
        << refused.error().message();
    EXPECT_GE(refused.error().waited, 20ms);
    EXPECT_TRUE(is_unheld(refused.error().code()));
    EXPECT_FALSE(is_unheld(std::make_error_code(std::errc::io_error)));

    const auto both = hold_all({free_file, held_file}, 20ms);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().file, held_file.lexically_normal());
    EXPECT_TRUE(hold(free_file, 1s)) << "a refused set kept one of its files";
    latch.release();
  }
  EXPECT_TRUE(hold(held_file, 1s)) << "the holder's lock outlived it";
}

TEST(WriterGate, AnEntryBehindAHolderThatDoesNotLetGoEndsUnheldAtItsCallersBound) {
  Gate gate;
  Latch latch;
  {
    const StuckWriter stuck([&] {
      const auto entered = gate.enter();
      if (entered) latch.mark_taken();
      latch.wait_released();
    });
    ASSERT_TRUE(latch.wait_taken());
    const CallerBound bound(Clock::now() + 20ms);
    EXPECT_FALSE(gate.enter());
    latch.release();
  }
  EXPECT_TRUE(gate.enter());
}

// Waits, within a bound, until `count` are in line for `lock`.
bool until_in_line(const TurnLock& lock, std::uint64_t count) {
  const auto deadline = Clock::now() + 60s;
  while (lock.in_line() != count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Turns go in the order they were asked for: a writer with several changes in a row does not
// take the lock back from one already waiting, and a waiter that gave up holds nobody up.
TEST(TurnLock, TurnsGoInOrderAndPassThoseWhoGaveUp) {
  TurnLock lock;
  ASSERT_TRUE(lock.try_lock_until(Clock::now() + 60s));
  // Gives up while the holder is at work, ahead of the waiter below.
  EXPECT_FALSE(lock.try_lock_until(Clock::now() + 5ms));
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto took = [&](std::string who) {
    const std::lock_guard guard(order_mutex);
    order.push_back(std::move(who));
  };
  std::thread waiter([&] {
    if (lock.try_lock_until(Clock::now() + 60s)) {
      took("waiter");
      lock.unlock();
    }
  });
  ASSERT_TRUE(until_in_line(lock, 2)) << "the waiter never got in line";
  lock.unlock();
  // The holder's next change asks again at once.
  if (lock.try_lock_until(Clock::now() + 60s)) {
    took("holder again");
    lock.unlock();
  }
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder again"}));
  EXPECT_EQ(lock.in_line(), 0U);
}

// A writer waits for the one at work for as long as its caller's bound lasts, however long the
// other takes within it; a bound set inside another never reaches past the outer one, and goes
// with its scope.
TEST_F(WriterLockTest, AWriterWaitsForTheOneAtWorkUntilItsCallersBound) {
  const fs::path file = dir_ / "registry.json";
  Latch latch;
  const CallerBound outer(Clock::now() + 60s);
  {
    const StuckWriter slow([&] {
      const auto held = hold(file);
      latch.mark_taken();
      latch.wait_released();
    });
    ASSERT_TRUE(latch.wait_taken());
    {
      const CallerBound inner(Clock::now() + 20ms);
      const CallerBound wider(Clock::now() + 60s);
      EXPECT_LE(caller_deadline(), Clock::now() + 20ms);
      EXPECT_FALSE(hold(file));
    }
    EXPECT_GT(caller_deadline(), Clock::now() + 30s);
    std::thread letting_go([&] {
      std::this_thread::sleep_for(50ms);
      latch.release();
    });
    EXPECT_TRUE(hold(file)) << "a writer gave up on the one at work within its bound";
    letting_go.join();
  }
}

// A caller whose deadline has passed has been told busy already, so nothing it asks for then is
// taken, however free: a file, a gate, a turn. The lock's line is left as it was, and what the
// refusal tells of the wait counts from when the caller's step began, not from the lock's own
// wait.
TEST_F(WriterLockTest, NothingIsTakenOnceTheDeadlineHasPassed) {
  TurnLock lock;
  EXPECT_FALSE(lock.try_lock_until(Clock::now() - 1ms));
  EXPECT_FALSE(lock.try_lock_until(Clock::now()));
  EXPECT_EQ(lock.in_line(), 0U);
  ASSERT_TRUE(lock.try_lock_until(Clock::now() + 60s)) << "a late asker held up the line";
  lock.unlock();

  const fs::path file = dir_ / "registry.json";
  Gate gate;
  {
    const StepBegun begun(Clock::now() - 10s);
    const CallerBound bound(Clock::now() - 1ms);
    const auto refused = hold(file);
    ASSERT_FALSE(refused);
    EXPECT_GE(refused.error().waited, 10s) << refused.error().message();
    EXPECT_TRUE(refused.error().message().find(" after 10") != std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(hold_all({file, dir_ / "other.json"}));
    EXPECT_FALSE(gate.enter());
  }
  EXPECT_TRUE(hold(file)) << "a refusal past the deadline left the file held";
  EXPECT_TRUE(gate.enter());
}

// An undo run for a caller whose deadline has passed waits under a bound of its own: inside it a
// free file and gate are taken, a bound set inside it still narrows it, and the caller's passed
// bound is back once it goes.
TEST_F(WriterLockTest, AnOwnBoundReplacesAPassedCallersBound) {
  const fs::path file = dir_ / "registry.json";
  Gate gate;
  const CallerBound passed(Clock::now() - 1ms);
  ASSERT_FALSE(gate.enter());
  {
    const auto own = Clock::now() + kStepBound;
    const OwnBound bound(own);
    EXPECT_EQ(caller_deadline(), own);
    EXPECT_TRUE(hold(file)) << "an undo past its caller's deadline took no lock";
    EXPECT_TRUE(gate.enter());
    {
      const auto narrower = Clock::now() - 1ms;
      const CallerBound inner(narrower);
      EXPECT_EQ(caller_deadline(), narrower);
      EXPECT_FALSE(gate.enter());
    }
    EXPECT_EQ(caller_deadline(), own);
  }
  EXPECT_FALSE(gate.enter()) << "the caller's passed bound did not come back";
  EXPECT_FALSE(hold(file));
}

// The stop's cut is the process's own for good, so this case alone in its process sets it: a
// waiter that gives way ends at the cut though its bound is a minute off, and past it takes no
// lock, free or not, while a waiter that holds its bound waits on for the holder and a free lock
// is still taken outside a bound that gives way.
TEST(WriterLockStop, WaitsThatGiveWayEndAtTheStopsCutAndOthersHoldTheirBound) {
  const auto file = std::filesystem::temp_directory_path() / "writer-lock-stop-cut.json";
  const fs::path free_file = file.string() + ".free";
  Latch latch;
  std::atomic<bool> holder_waited_on{false};
  std::atomic<bool> giver_unheld{false};
  {
    const StuckWriter stuck([&] {
      const auto held = hold(file);
      latch.mark_taken();
      latch.wait_released();
    });
    ASSERT_TRUE(latch.wait_taken());
    std::thread giver([&] {
      const CallerBound bound(Clock::now() + 60s, AtStop::GivesWay);
      giver_unheld = !hold(file);
    });
    std::thread holder([&] {
      const CallerBound bound(Clock::now() + 60s);
      const auto held = hold(file);
      holder_waited_on = static_cast<bool>(held);
    });
    cut_waits_at_stop(Clock::now() + 100ms);
    giver.join();
    EXPECT_TRUE(giver_unheld) << "a wait that gives way outlived the stop's cut";
    EXPECT_TRUE(hold(free_file)) << "a free lock was refused outside a bound that gives way";
    {
      const CallerBound bound(Clock::now() + 60s, AtStop::GivesWay);
      EXPECT_FALSE(hold(free_file)) << "a free lock was taken past the cut";
      // Nested in one that gives way, a bound of its own gives way too.
      const CallerBound inner(Clock::now() + 60s);
      EXPECT_FALSE(hold(free_file));
    }
    latch.release();
    holder.join();
  }
  EXPECT_TRUE(holder_waited_on) << "a wait that holds its bound was cut by the stop";
}

// A step that waited for its thread waits that much less for a writer: with no bound of its own
// its writers' bound counts from when it was asked for. A bound set inside it still wins, later
// or earlier, and both go with their scopes.
TEST(WriterLockBound, AStepsBoundCountsFromWhenItWasAskedFor) {
  const auto asked = Clock::now() - 4s;
  {
    const StepBegun begun(asked);
    EXPECT_EQ(caller_deadline(), asked + kStepBound);
    {
      const auto later = Clock::now() + 60s;
      const CallerBound bound(later);
      EXPECT_EQ(caller_deadline(), later);
    }
    {
      const StepBegun inner(Clock::now());
      EXPECT_EQ(caller_deadline(), asked + kStepBound) << "an inner step began later";
    }
  }
  EXPECT_GT(caller_deadline(), Clock::now() + kStepBound - 1s);
}

int g_violations = 0;
void count_violation(std::string_view) { ++g_violations; }

// Waiting for a writer blocks: on an io thread it is the check's to stop, for gates and files
// alike.
TEST(WriterGate, AnEntryOnAnIoThreadIsStopped) {
  io_thread::set_violation_handler(&count_violation);
  g_violations = 0;
  Gate gate;
  {
    const io_thread::Marked marked;
    EXPECT_TRUE(gate.enter());
    EXPECT_TRUE(hold("/nonexistent/registry.json"));
  }
  EXPECT_EQ(g_violations, io_thread::checking() ? 2 : 0);
  io_thread::set_violation_handler(nullptr);
}

}  // namespace
}  // namespace kelvo_support::writer_lock
