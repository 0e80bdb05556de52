#include "support/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/held_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using kelvo_support::LockKind;

kelvo_support::UniqueFd open_lock(const std::filesystem::path& path) {
  return kelvo_support::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// What another process holds, and what we ask for: a conflict waits out the patience and says
// busy; anything else is taken at once.
TEST(FileLock, AnotherProcessesLockIsWaitedForWithinThePatience) {
  struct Case {
    const char* name;
    bool held;
    bool held_shared;
    LockKind asked;
    bool busy;
  };
  const Case cases[] = {
      {"free", false, false, LockKind::Exclusive, false},
      {"held exclusive, asked exclusive", true, false, LockKind::Exclusive, true},
      {"held exclusive, asked shared", true, false, LockKind::Shared, true},
      {"held shared, asked shared", true, true, LockKind::Shared, false},
      {"held shared, asked exclusive", true, true, LockKind::Exclusive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const auto path = dir.path() / "lock";
    auto fd = open_lock(path);
    ASSERT_TRUE(fd.valid());
    std::optional<kelvo_test::HeldLock> holder;
    if (c.held) holder.emplace(path, c.held_shared);
    const auto asked_at = std::chrono::steady_clock::now();
    const auto taken = kelvo_support::lock_within(fd.get(), 100ms, c.asked);
    const auto waited = std::chrono::steady_clock::now() - asked_at;
    EXPECT_EQ(taken.has_value(), !c.busy);
    if (c.busy) {
      ASSERT_FALSE(taken.has_value());
      EXPECT_TRUE(taken.error().busy);
      EXPECT_GE(waited, 100ms);
    }
  }
}

// A holder that lets go while we wait hands the lock over before the patience runs out.
TEST(FileLock, ALockReleasedDuringTheWaitIsTaken) {
  kelvo_test::TempDir dir;
  const auto path = dir.path() / "lock";
  kelvo_test::HeldLock holder(path);
  auto fd = open_lock(path);
  ASSERT_TRUE(fd.valid());
  std::thread releasing([&] {
    std::this_thread::sleep_for(50ms);
    holder.release();
  });
  const auto taken = kelvo_support::lock_within(fd.get(), 10s);
  releasing.join();
  EXPECT_TRUE(taken.has_value());
}

TEST(FileLock, ABadDescriptorIsAnErrorNotABusyLock) {
  const auto taken = kelvo_support::lock_within(-1, 100ms);
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().busy);
  EXPECT_EQ(taken.error().error_number, EBADF);
}

}  // namespace
