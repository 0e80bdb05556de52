#include "support/user_namespace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/needs.hpp"

namespace {

using kelvo_support::user_namespace::kDeepestLevel;
using kelvo_support::user_namespace::Level;
using kelvo_support::user_namespace::level_of;
using kelvo_support::user_namespace::Probe;

// Only a refusal at the kernel's depth limit tells a depth, and only the count of a namespace
// made directly in the initial one is a Child: a limit on namespaces cuts the count short, which
// reads as deeper, never as shallower.
TEST(UserNamespace, AProbeTellsTheLevelOnlyByTheKernelsDepthLimit) {
  struct Case {
    const char* what;
    Probe probe;
    Level level;
  };
  const std::vector<Case> cases = {
      {"one below the initial namespace", {kDeepestLevel - 1, ENOSPC}, Level::Child},
      {"an older kernel's refusal", {kDeepestLevel - 1, EUSERS}, Level::Child},
      {"two below", {kDeepestLevel - 2, ENOSPC}, Level::Nested},
      {"a limit of no namespaces at all", {0, ENOSPC}, Level::Nested},
      {"as many as from the initial namespace", {kDeepestLevel, ENOSPC}, Level::Unknown},
      {"a kernel that nests deeper", {kDeepestLevel + 2, 0}, Level::Unknown},
      {"namespaces not allowed", {0, EPERM}, Level::Unknown},
      {"a map refused", {-1, EPERM}, Level::Unknown},
      {"unshare not known", {0, ENOSYS}, Level::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(level_of(c.probe), c.level) << c.what;
}

bool write_whole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The level a child sees after making `depth` user namespaces one below another, each keeping
// its ids, as `unshare -r` does for a user who is root inside; -1 when it could not make them.
int level_at_depth(int depth) {
  const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
  const pid_t child = ::fork();
  if (child == 0) {
    for (int made = 0; made < depth; ++made) {
      if (::unshare(CLONE_NEWUSER) != 0 || !write_whole("/proc/self/setgroups", "deny") ||
          !write_whole("/proc/self/uid_map", uid_map) ||
          !write_whole("/proc/self/gid_map", gid_map)) {
        ::_exit(100);
      }
    }
    ::_exit(static_cast<int>(kelvo_support::user_namespace::level()));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

// The probe on this kernel: the initial namespace is known without one, `unshare -r` is one
// level below it, and `unshare -r unshare -r` (whose uid map reads "0 0 1", as the host's would
// for root) is told apart from it. A launcher run by a user other than root puts the test one
// level down already.
TEST(UserNamespace, TheLevelOfThisProcessIsToldAtEveryDepth) {
  const auto own = kelvo_support::user_namespace::level();
  ASSERT_TRUE(own == Level::Initial || own == Level::Child);
  const int own_depth = own == Level::Initial ? 0 : 1;
  kelvo_test::need_user_namespace();
  const auto from_here = kelvo_support::user_namespace::probe_below();
  ASSERT_TRUE(from_here);
  EXPECT_EQ(from_here->made, kDeepestLevel - own_depth) << "this kernel nests otherwise";
  EXPECT_EQ(from_here->refusal, ENOSPC) << std::strerror(from_here->refusal);
  for (const int depth : {1, 2, 5}) {
    const auto level = own_depth + depth == 1 ? Level::Child : Level::Nested;
    EXPECT_EQ(level_at_depth(depth), static_cast<int>(level)) << "at depth " << depth;
  }
}

}  // namespace
