#include "support/process_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "support/io_thread.hpp"

extern char** environ;

namespace kelvo_support::process_start {
namespace {

std::once_flag record_once;
std::atomic<bool> limit_recorded{false};
std::atomic<rlim_t> recorded_limit{0};

// What the child does, prepared by the starter: the child shares the starter's memory until it
// execs, so it allocates nothing and only reads this, but for `failed`.
struct Plan {
  const char* path = nullptr;
  int program_fd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {kNullDevice, kNullDevice, kNullDevice};
  const char* directory = nullptr;
  Group group = Group::Own;
  bool ends_with_starter = false;
  pid_t starter = 0;  // the starting process, which the child's parent must still be
  bool set_limit = false;
  rlimit limit{};
  volatile int failed = 0;  // the child's errno when it could not exec
};

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the kernel's form of a signal's action is known here for x86-64 and AArch64 only"
#endif

// The kernel's own form of a signal's action: the default action, no flags, nothing blocked.
struct KernelAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};
static_assert(sizeof(KernelAction::mask) * 8 >= NSIG - 1);

// The child runs on a stack the sanitizers know nothing of, in memory shared with its starter,
// and never returns: nothing here may be instrumented, and only async-signal-safe calls are made.
#define KELVO_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined))

[[noreturn]] KELVO_CHILD_CODE void give_up(Plan& plan) {
  plan.failed = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

KELVO_CHILD_CODE int child_main(void* raw) {
  Plan& plan = *static_cast<Plan*>(raw);
  // Every signal arrives blocked. The starter's handlers must not run here, in its memory,
  // and nothing it ignores stays ignored across the exec. The system call itself, as the C
  // library refuses the signals it keeps for its own use, and an inherited ignore of one of
  // those would otherwise go on to the program.
  const KernelAction fallback{};
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, number, &fallback, nullptr, sizeof(KernelAction::mask));
    }
  }
  if (plan.group == Group::Own && ::setpgid(0, 0) != 0) give_up(plan);
  if (plan.group == Group::OwnSession && ::setsid() < 0) give_up(plan);
  if (plan.ends_with_starter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(plan);
    // A starter killed before the call above sends no signal: its child has a new parent by now.
    if (::getppid() != plan.starter) {
      errno = ESRCH;
      give_up(plan);
    }
  }

  // Each stream is first copied above the standard three, so that none is overwritten before
  // it has been placed.
  int null_device = -1;
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.streams[i] < 0 && null_device < 0) {
      null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_device < 0) give_up(plan);
    }
    moved[i] = ::fcntl(plan.streams[i] < 0 ? null_device : plan.streams[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) give_up(plan);
  }
  int program = -1;
  if (plan.program_fd >= 0) {
    program = ::fcntl(plan.program_fd, F_DUPFD_CLOEXEC, 3);
    if (program < 0) give_up(plan);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) give_up(plan);
  }
  // Nothing else the starter holds reaches the program; a kernel without the call leaves the
  // starter's own close-on-exec marks to do it.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (program >= 0 && ::fcntl(program, F_SETFD, 0) != 0) give_up(plan);
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) give_up(plan);
  if (plan.set_limit && ::setrlimit(RLIMIT_NOFILE, &plan.limit) != 0) give_up(plan);
  const unsigned long none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) {
    give_up(plan);
  }
  if (program >= 0) {
    ::syscall(SYS_execveat, program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  give_up(plan);
}

#undef KELVO_CHILD_CODE

// Room for the child's few calls; only the pages it touches are ever made.
constexpr std::size_t kChildStack = 256 * 1024;

// The child's stack, with a page below it that faults rather than let an overflow reach other
// memory of the starter.
class ChildStack {
 public:
  ChildStack() {
    void* at = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<std::byte*>(at);
    const long page = ::sysconf(_SC_PAGESIZE);
    ::mprotect(base_, page > 0 ? static_cast<std::size_t>(page) : 4096, PROT_NONE);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kChildStack);
  }
  int error() const { return error_; }
  void* top() const { return base_ + kChildStack; }

 private:
  std::byte* base_ = nullptr;
  int error_ = 0;
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<pid_t, int> start(const StartOptions& options) {
  io_thread::blocking("process start");
  if (options.arguments.empty() || (options.program.empty() && options.program_fd < 0)) {
    return std::unexpected(EINVAL);
  }
  const auto argv = pointers(options.arguments);
  std::vector<char*> own_environment;
  if (options.environment) own_environment = pointers(*options.environment);

  Plan plan;
  plan.path = options.program.c_str();
  plan.program_fd = options.program_fd;
  plan.argv = argv.data();
  plan.envp = options.environment ? own_environment.data() : environ;
  plan.streams[0] = options.input;
  plan.streams[1] = options.output;
  plan.streams[2] = options.error;
  plan.directory = options.directory ? options.directory->c_str() : nullptr;
  plan.group = options.group;
  plan.ends_with_starter = options.ends_with_starter;
  plan.starter = ::getpid();
  if (const auto started = started_descriptor_limit()) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != *started) {
      plan.set_limit = true;
      plan.limit = {std::min(*started, now.rlim_max), now.rlim_max};
    }
  }

  const ChildStack stack;
  if (stack.error() != 0) return std::unexpected(stack.error());
  // Blocked until the child has set every action to its default: a signal meanwhile would run
  // one of this process's handlers on the child's side of the shared memory.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The starter resumes once the child has exec'd or given up, as with vfork.
  const pid_t pid = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(clone_error);
  if (const int failed = plan.failed; failed != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failed);
  }
  return pid;
}

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  std::call_once(record_once, [&limit] {
    recorded_limit.store(limit.rlim_cur);
    limit_recorded.store(true, std::memory_order_release);
  });
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{.rlim_cur = limit.rlim_max, .rlim_max = limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::optional<rlim_t> started_descriptor_limit() {
  if (!limit_recorded.load(std::memory_order_acquire)) return std::nullopt;
  return recorded_limit.load();
}

InPlaceExec::InPlaceExec() {
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &mask_);
  if (const auto started = started_descriptor_limit()) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != *started) {
      const rlimit back{.rlim_cur = std::min(*started, now.rlim_max), .rlim_max = now.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &back) == 0) raised_ = now;
    }
  }
}

InPlaceExec::~InPlaceExec() {
  if (raised_) ::setrlimit(RLIMIT_NOFILE, &*raised_);
  ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

}  // namespace kelvo_support::process_start
