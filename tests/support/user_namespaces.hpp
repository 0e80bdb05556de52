#pragma once

// Whether this host lets a test make user namespaces: the launcher makes one for each test (a
// /tmp and a network of the test's own), and fixtures make one to start a daemon in a mount
// namespace of its own (`unshare -rm`). Free of GoogleTest, for the launcher too.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvo_test {

// What the owner of a host that refuses the namespaces can do about it.
inline constexpr const char* kNamespaceAdvice =
    "The tests need unprivileged user namespaces: `unshare --user --mount --net true` "
    "must succeed. Enable them with `sudo sysctl -w kernel.unprivileged_userns_clone=1` "
    "(Debian's switch) and a non-zero `user.max_user_namespaces`; on Ubuntu 23.10 and later also "
    "`sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0`. In a container, run it with "
    "a seccomp profile that allows unshare (for Docker, --security-opt seccomp=unconfined). "
    "Until then, outside CI, each test runs on this machine's /tmp and network, and those that "
    "need a host of their own are skipped.";

// Empty when a user namespace with a mount namespace in it can be made here, as `unshare -rm`
// makes one; else the refusal, named as the launcher names its own ("unshare: ..."). Asked in a
// child of its own: a process with threads can make no user namespace.
inline std::string user_namespace_refusal() {
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : errno);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::string("unshare: ") + std::strerror(WEXITSTATUS(status));
  return "unshare: its probe ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace kelvo_test
