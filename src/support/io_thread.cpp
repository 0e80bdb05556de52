#include "support/io_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define KELVO_HAVE_SANITIZER_STACK 1
#endif
#endif

namespace kelvo_support::io_thread {
namespace {

thread_local bool t_marked = false;
thread_local bool t_allowed = false;

void print_with_stack(std::string_view what) {
  std::fprintf(stderr, "blocking call on an io thread: %.*s\n", static_cast<int>(what.size()),
               what.data());
#if defined(KELVO_HAVE_SANITIZER_STACK) && defined(__SANITIZE_ADDRESS__)
  __sanitizer_print_stack_trace();
#endif
  std::fflush(stderr);
}

void abort_with_stack(std::string_view what) {
  print_with_stack(what);
  std::abort();
}

// KELVO_IO_THREAD_REPORT=<directory> turns the abort into an entry in <directory>/<pid>.log, so
// one run of the whole suite lists every site instead of stopping at the first.
void report_with_stack(std::string_view what, const char* directory) {
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const std::string name = std::string(directory) + "/" + std::to_string(::getpid()) + ".log";
  const int file = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) abort_with_stack(what);
  std::fflush(stderr);
  // The sanitizer prints its stack to stderr only, so stderr points at the report meanwhile.
  const int saved = ::dup(2);
  ::dup2(file, 2);
  std::fputs("=== ", stderr);
  print_with_stack(what);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
}

void stop_or_report(std::string_view what) {
  static const char* const directory = std::getenv("KELVO_IO_THREAD_REPORT");
  if (directory != nullptr && *directory != '\0') {
    report_with_stack(what, directory);
  } else {
    abort_with_stack(what);
  }
}

std::atomic<ViolationHandler> g_handler{&stop_or_report};
std::atomic<BlockingObserver> g_observer{nullptr};
std::atomic<PathObserver> g_path_observer{nullptr};

#ifdef KELVO_IO_THREAD_CHECK
// KELVO_FILE_PATH_REPORT=<directory>: the directory that collects the touched paths, or none.
const char* path_report_directory() {
  static const char* const directory = [] {
    const char* set = std::getenv("KELVO_FILE_PATH_REPORT");
    return set != nullptr && *set != '\0' ? set : nullptr;
  }();
  return directory;
}

// Appends each path once per process; a path with a line feed cannot be told apart in a list of
// lines and is left out.
void record_path(std::string_view path, const char* directory) {
  if (path.empty() || path.find('\n') != std::string_view::npos) return;
  static std::mutex guard;
  static std::unordered_set<std::string> recorded;
  const std::lock_guard lock(guard);
  if (!recorded.emplace(path).second) return;
  const std::string name = std::string(directory) + "/" + std::to_string(::getpid()) + ".paths";
  const int file = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return;
  std::string line(path);
  line += '\n';
  // One write of a short line with O_APPEND: lines of several threads never interleave.
  [[maybe_unused]] const ssize_t written = ::write(file, line.data(), line.size());
  ::close(file);
}
#endif

bool listening_for_paths() {
#ifdef KELVO_IO_THREAD_CHECK
  if (path_report_directory() != nullptr) return true;
#endif
  return g_path_observer.load(std::memory_order_relaxed) != nullptr;
}

}  // namespace

Marked::Marked() : was_(t_marked) { t_marked = true; }
Marked::~Marked() { t_marked = was_; }

BlockingAllowed::BlockingAllowed() : was_(t_allowed) { t_allowed = true; }
BlockingAllowed::~BlockingAllowed() { t_allowed = was_; }

bool marked() { return t_marked && !t_allowed; }

bool checking() {
#ifdef KELVO_IO_THREAD_CHECK
  return true;
#else
  return false;
#endif
}

void blocking(std::string_view what) {
  if (const auto observer = g_observer.load(std::memory_order_relaxed)) observer(what);
#ifdef KELVO_IO_THREAD_CHECK
  if (t_marked && !t_allowed) g_handler.load(std::memory_order_relaxed)(what);
#else
  static_cast<void>(what);
#endif
}

void blocking(std::string_view what, std::string_view path) {
  if (const auto observer = g_path_observer.load(std::memory_order_relaxed)) observer(what, path);
#ifdef KELVO_IO_THREAD_CHECK
  if (const char* directory = path_report_directory()) record_path(path, directory);
#endif
  blocking(what);
}

void blocking_at(std::string_view what, int directory_fd, std::string_view name) {
  if (!listening_for_paths()) {
    blocking(what);
    return;
  }
  std::string path;
  if (directory_fd == AT_FDCWD || (!name.empty() && name.front() == '/')) {
    path = name;
  } else {
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(directory_fd);
    const ssize_t length = ::readlink(self.c_str(), target, sizeof target);
    path = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : self;
    path += '/';
    path += name;
  }
  blocking(what, path);
}

void set_violation_handler(ViolationHandler handler) {
  g_handler.store(handler != nullptr ? handler : &stop_or_report, std::memory_order_relaxed);
}

void set_blocking_observer(BlockingObserver observer) {
  g_observer.store(observer, std::memory_order_relaxed);
}

void set_path_observer(PathObserver observer) {
  g_path_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace kelvo_support::io_thread
