#include "support/io_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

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

void set_violation_handler(ViolationHandler handler) {
  g_handler.store(handler != nullptr ? handler : &stop_or_report, std::memory_order_relaxed);
}

void set_blocking_observer(BlockingObserver observer) {
  g_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace kelvo_support::io_thread
