#include "support/io_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

void abort_with_stack(std::string_view what) {
  std::fprintf(stderr, "blocking call on an io thread: %.*s\n", static_cast<int>(what.size()),
               what.data());
#if defined(KELVO_HAVE_SANITIZER_STACK) && defined(__SANITIZE_ADDRESS__)
  __sanitizer_print_stack_trace();
#endif
  std::fflush(stderr);
  std::abort();
}

std::atomic<ViolationHandler> g_handler{&abort_with_stack};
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
  g_handler.store(handler != nullptr ? handler : &abort_with_stack, std::memory_order_relaxed);
}

void set_blocking_observer(BlockingObserver observer) {
  g_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace kelvo_support::io_thread
