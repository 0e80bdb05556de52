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

// As blocking(what), from a helper that is about to touch `path`: the path observer sees both,
// and a test build run with KELVO_FILE_PATH_REPORT=<directory> adds the path to
// <directory>/<pid>.paths (each path once per process), so a test can learn every path a daemon
// touched.
void blocking(std::string_view what, std::string_view path);
// As above, for `name` in the directory open as `directory_fd`; the directory's path is looked up
// only while someone listens for paths.
void blocking_at(std::string_view what, int directory_fd, std::string_view name);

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

// Sees every blocking call that names a path, with the path. None stops it.
using PathObserver = void (*)(std::string_view what, std::string_view path);
void set_path_observer(PathObserver observer);

}  // namespace kelvo_support::io_thread
