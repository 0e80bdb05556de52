#pragma once

// Which threads may block. The threads that run the io context serve every connection and timer
// of the process; a file read, a lock wait or a child's supervision there stalls all of them.
// Test builds mark those threads and stop the process at a blocking helper called on one, so a
// site that slipped onto an io thread shows in whichever test reaches it.

#include <string_view>

namespace kelvo_support::io_thread {

// Marks the calling thread as an io thread for the scope's life.
class Marked {
 public:
  Marked();
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;
  ~Marked();

 private:
  bool was_;
};

// Lets blocking calls through on a marked thread for the scope's life: only for a thread that
// serves nothing else meanwhile (a plain command that owns the dispatcher's thread).
class BlockingAllowed {
 public:
  BlockingAllowed();
  BlockingAllowed(const BlockingAllowed&) = delete;
  BlockingAllowed& operator=(const BlockingAllowed&) = delete;
  ~BlockingAllowed();

 private:
  bool was_;
};

bool marked();

// Called by every helper that may block (`what` names it). On a marked thread in a test build it
// hands `what` to the violation handler; elsewhere it does nothing.
void blocking(std::string_view what);

// The default handler writes `what` and the stack to standard error and aborts. A test that
// wants to see violations as values installs its own; none restores the default.
using ViolationHandler = void (*)(std::string_view what);
void set_violation_handler(ViolationHandler handler);

// Whether this build checks at all.
bool checking();

// Sees every blocking call on any thread, marked or not, in every build: for tests that check
// where blocking work ran. None stops it.
using BlockingObserver = void (*)(std::string_view what);
void set_blocking_observer(BlockingObserver observer);

}  // namespace kelvo_support::io_thread
