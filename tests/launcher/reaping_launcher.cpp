// Runs one test in a process group of its own and, once the test has ended, kills whatever it
// left, in that group or below it: the launcher is the subreaper of the test's processes, so a
// daemon that moved to a session of its own is found too. A test that crashes never stops its
// daemons and fakes; they would keep the runner's output pipe open, and the runner would wait for
// the pipe for ever.
//
// The test reads the null device, never the runner's own input, and has KELVO_TEST_TIME_LIMIT
// seconds (600 unless set): past them the launcher prints the stacks of the test's processes,
// kills them and fails the test, so a hang names itself instead of stalling the whole run.
//
// The test also gets a host of its own: a private /tmp and a private network with only loopback
// up. The owner's daemon at /tmp/lumaveste-<uid>/control.sock is then out of sight and the
// directory starts out absent; fixed loopback ports (the engine door's) are free, and two tests
// that bind them never meet. The trees the build was configured with (source, build, and the
// shared material beside the checkout) stay in sight when they lie under /tmp.
// The test sees KELVO_TEST_PRIVATE_HOST=1. Where no such namespaces can be made, the test runs
// on the machine's own /tmp and network, with a warning; under CI (CI=true) it fails instead.
//
//   kelvo_reaping_launcher <test executable> [arguments...]
//
// The exit status is the test's: its code, or 128 + the signal that ended it.

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent_core/runners/process_tree.hpp"
#include "support/slurp.hpp"
#include "support/user_namespaces.hpp"

namespace {

pid_t group = 0;

void pass_on(int signal_number) {
  if (group > 0) ::kill(-group, signal_number);
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// "/tmp/<name>" for a path under /tmp, the entry to keep in sight; empty otherwise.
std::string top_under_tmp(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return {};
  const std::string full = resolved;
  if (full.rfind("/tmp/", 0) != 0) return {};
  return full.substr(0, full.find('/', 5));
}

// A fresh directory whose "tmp" becomes the test's /tmp, in TMPDIR when it names one; empty,
// with `error` set, when none could be made.
std::string make_private_tmp(std::string& error) {
  const char* base = std::getenv("TMPDIR");
  std::string name = (base != nullptr && base[0] == '/') ? base : "/tmp";
  name += "/kelvo-test-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    error = os_error("private /tmp in " + name);
    return {};
  }
  const std::string tmp = name + "/tmp";
  if (::mkdir(tmp.c_str(), 0700) != 0 || ::chmod(tmp.c_str(), 01777) != 0) {
    error = os_error("private /tmp " + tmp);
    ::rmdir(tmp.c_str());
    ::rmdir(name.c_str());
    return {};
  }
  return name;
}

// An empty directory or file at `at`, for `top` to be mounted on.
bool make_mount_point(const std::string& top, const std::string& at) {
  struct stat info {};
  if (::stat(top.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return ::mkdir(at.c_str(), 0700) == 0;
  const int fd = ::open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  return fd >= 0 && ::close(fd) == 0;
}

// Root outside keeps its own ids; anyone else becomes themselves in a user namespace, which is
// what lets them make the other two.
std::string enter_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return {};
  if (errno != EPERM) return os_error("unshare");
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return os_error("unshare");
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return os_error("user namespace id maps");
  }
  return {};
}

std::string loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const std::string error = done ? std::string() : os_error("loopback up");
  ::close(fd);
  return error;
}

// In the child, before the test starts: empty on success, else why not.
std::string isolate(const std::string& private_root, const std::vector<std::string>& keep) {
  if (auto error = enter_namespaces(); !error.empty()) return error;
  // Nothing mounted here may reach the machine's own tree.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return os_error("private mounts");
  }
  const std::string tmp = private_root + "/tmp";
  for (const std::string& top : keep) {
    const std::string at = tmp + top.substr(4);
    if (!make_mount_point(top, at) ||
        ::mount(top.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return os_error("keeping " + top);
    }
  }
  if (::mount(tmp.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return os_error("private /tmp");
  }
  if (auto error = loopback_up(); !error.empty()) return error;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && std::strncmp(tmpdir, "/tmp", 4) == 0) ::setenv("TMPDIR", "/tmp", 1);
  ::setenv("KELVO_TEST_PRIVATE_HOST", "1", 1);
  return {};
}

// The private /tmp as the machine sees it, where no mount of the test's lies: a test may leave
// directories closed to itself, and immutable files.
int open_up(const char* path, const struct stat* info, int kind, FTW*) {
  if (kind == FTW_D && info->st_uid == ::geteuid()) ::chmod(path, 0700);
  return 0;
}

int remove_entry(const char* path, const struct stat*, int kind, FTW*) {
  const bool directory = kind == FTW_DP || kind == FTW_D || kind == FTW_DNR;
  const auto remove = [&] { return directory ? ::rmdir(path) : ::unlink(path); };
  if (remove() == 0 || errno != EPERM) return 0;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  remove();
  return 0;
}

void remove_private_tmp(const std::string& private_root) {
  if (private_root.empty()) return;
  ::nftw(private_root.c_str(), open_up, 32, FTW_PHYS | FTW_MOUNT);
  ::nftw(private_root.c_str(), remove_entry, 32, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
}

sigset_t no_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  return set;
}

// A test that reads its input gets an end at once, not whatever input the runner was given,
// which may be a terminal or a pipe that never closes.
void read_nothing() {
  const int null_device = ::open("/dev/null", O_RDONLY);
  if (null_device > 0) {
    ::dup2(null_device, STDIN_FILENO);
    ::close(null_device);
  }
}

unsigned time_limit() {
  const char* text = std::getenv("KELVO_TEST_TIME_LIMIT");
  if (text == nullptr || *text == '\0') return 600;
  char* end = nullptr;
  const unsigned long seconds = std::strtoul(text, &end, 10);
  if (*end != '\0' || seconds == 0 || seconds > 86400) {
    std::fprintf(stderr,
                 "kelvo_reaping_launcher: KELVO_TEST_TIME_LIMIT is not a number of seconds "
                 "from 1 to 86400: '%s'; using 600\n",
                 text);
    return 600;
  }
  return static_cast<unsigned>(seconds);
}

std::string command_line(pid_t pid) {
  std::string line = kelvo_test::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// What a test that ran out of time was doing: each of its processes with its threads' stacks,
// from gdb where the machine has it.
void show_stacks(pid_t self) {
  for (const pid_t pid : kelvo_agent_core::process_tree::live_descendants(self)) {
    std::fprintf(stderr, "--- process %d: %s\n", pid, command_line(pid).c_str());
    std::fflush(stderr);
    const pid_t debugger = ::fork();
    if (debugger == 0) {
      const sigset_t none = no_signals();
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      read_nothing();
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      const std::string target = std::to_string(pid);
      ::execlp("timeout", "timeout", "-s", "KILL", "60", "gdb", "-batch", "-nx", "-p",
               target.c_str(), "-ex", "thread apply all bt 30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (debugger > 0) {
      while (::waitpid(debugger, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Starts the test; with `private_root`, on a host of its own. The child reports on `report`
// why it could not have one, and ends; a started test closes it unwritten.
pid_t start(char** argv, const std::string* private_root, const std::vector<std::string>& keep,
            std::string& refusal) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    refusal = os_error("pipe");
    return -1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    refusal = os_error("fork");
    return -1;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::close(report[0]);
    const sigset_t none = no_signals();
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    read_nothing();
    if (private_root != nullptr) {
      const std::string error = isolate(*private_root, keep);
      if (!error.empty()) {
        [[maybe_unused]] const auto written = ::write(report[1], error.data(), error.size());
        ::_exit(0);
      }
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  // Both sides set the group, so neither a signal nor the reap below can come before it exists.
  ::setpgid(child, child);
  ::close(report[1]);
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(report[0], buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    refusal.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  if (!refusal.empty()) {
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kelvo_reaping_launcher <program> [arguments...]\n", stderr);
    return 2;
  }
  std::vector<std::string> keep;
  for (const char* path : std::initializer_list<const char*>{KELVO_SOURCE_TREE, KELVO_BUILD_TREE,
                                                             KELVO_SHARED_TREE, argv[1]}) {
    const std::string top = top_under_tmp(path);
    if (!top.empty() && std::find(keep.begin(), keep.end(), top) == keep.end()) {
      keep.push_back(top);
    }
  }
  const unsigned limit = time_limit();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  std::string refusal;
  const std::string private_root = make_private_tmp(refusal);
  pid_t child = private_root.empty() ? -1 : start(argv, &private_root, keep, refusal);
  if (child < 0 && !refusal.empty()) {
    // The namespaces' refusals name the step; a private /tmp that could not be made names TMPDIR.
    const bool namespaces =
        refusal.rfind("unshare", 0) == 0 || refusal.rfind("user namespace", 0) == 0;
    std::fprintf(
        stderr, "kelvo_reaping_launcher: no /tmp and network of the test's own (%s).%s%s\n",
        refusal.c_str(), namespaces ? " " : "", namespaces ? kelvo_test::kNamespaceAdvice : "");
    if (under_ci()) {
      remove_private_tmp(private_root);
      return 1;
    }
    refusal.clear();
    child = start(argv, nullptr, keep, refusal);
  }
  if (child < 0) {
    std::fprintf(stderr, "kelvo_reaping_launcher: %s\n", refusal.c_str());
    remove_private_tmp(private_root);
    return 2;
  }
  group = child;
  struct sigaction action {};
  action.sa_handler = pass_on;
  ::sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }

  // Orphans of the test come back here, and are reaped here, as they end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  int status = 0;
  bool ended = false;
  while (!ended) {
    int any = 0;
    const pid_t reaped = ::waitpid(-1, &any, WNOHANG);
    if (reaped == child) {
      status = any;
      ended = true;
      continue;
    }
    if (reaped > 0) continue;
    if (reaped < 0 && errno != EINTR) {
      std::perror("waitpid");
      status = 0x7f00;  // reads as exit code 127
      break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      std::fprintf(stderr,
                   "kelvo_reaping_launcher: the test still runs after %u s "
                   "(KELVO_TEST_TIME_LIMIT); the stacks of its processes follow\n",
                   limit);
      show_stacks(::getpid());
      status = 0x7c00;  // reads as exit code 124, as timeout(1) gives
      break;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    // A pending SIGCHLD stays pending while blocked, so an end between the reap above and this
    // wait is not missed.
    ::sigtimedwait(&child_ended, nullptr, &wait);
  }
  ::kill(-group, SIGKILL);
  kelvo_agent_core::process_tree::end_own_descendants(std::chrono::seconds(10));
  remove_private_tmp(private_root);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
