// Runs one test in a process group of its own and, once the test has ended, kills whatever it
// left in that group. A test that crashes never stops its daemons and fakes; they would keep the
// runner's output pipe open, and the runner would wait for the pipe until the test's time-out.
//
//   kelvo_reaping_launcher <test executable> [arguments...]
//
// The exit status is the test's: its code, or 128 + the signal that ended it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

pid_t group = 0;

void pass_on(int signal_number) {
  if (group > 0) ::kill(-group, signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kelvo_reaping_launcher <program> [arguments...]\n", stderr);
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  // Both sides set the group, so neither a signal nor the reap below can come before it exists.
  ::setpgid(child, child);
  group = child;
  struct sigaction action {};
  action.sa_handler = pass_on;
  ::sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("waitpid");
      status = 0x7f00;  // reads as exit code 127
      break;
    }
  }
  ::kill(-group, SIGKILL);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
