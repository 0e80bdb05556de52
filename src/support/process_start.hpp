#pragma once

// The one way this program starts another. A child begins as a program started afresh would,
// not as a copy of its starter's state: every signal at its default action and none blocked
// (pool threads hold every signal blocked, and the daemon ignores SIGPIPE), the soft descriptor
// limit the process started with (the daemon raises its own), and no descriptor but its three
// standard streams and the program's own. It runs in a group of its own when its starter ends it
// by its group. Between the fork and the exec the child makes only async-signal-safe calls.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_support::process_start {

// A standard stream read from or written to the null device.
inline constexpr int kNullDevice = -1;

enum class Group {
  Starters,    // stays in the starter's group: the starter ends it by its id alone
  Own,         // a group of its own whose id is the child's: ended with all it starts there
  OwnSession,  // a session of its own, and with it a group: also away from any terminal
};

struct StartOptions {
  // A path, never looked up in PATH; or, when `program_fd` is an open descriptor, the file it
  // names, so that what was checked is what runs. That descriptor stays open across the exec,
  // as a script's interpreter reads the script through it.
  std::string program{};
  int program_fd = -1;
  std::vector<std::string> arguments{};  // the first is the name the program sees as its own
  // "NAME=value" each; none: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  // Descriptors the child gets as its standard input, output and error.
  int input = kNullDevice;
  int output = kNullDevice;
  int error = kNullDevice;
  std::optional<std::string> directory{};  // none: the starter's
  Group group = Group::Own;
  // SIGKILL reaches the child when the thread that started it ends, and so when the starter
  // ends, however it ends: that thread must outlive the child. A child whose starter is already
  // gone when it gets there ends at once.
  bool ends_with_starter = false;
};

// The child's id once it runs the program. Otherwise the errno of the step that failed (the
// exec's own among them), and no child is left behind.
std::expected<pid_t, int> start(const StartOptions& options);

// Records the soft descriptor limit in force (once per process), then raises it to the hard one.
// Answers the soft limit in force afterwards.
rlim_t raise_descriptor_limit();

// The soft descriptor limit a child starts with: the one recorded before the raise, or none when
// the process never raised its own.
std::optional<rlim_t> started_descriptor_limit();

// For an exec of this process's own image in place (an update): the soft descriptor limit goes
// back to the recorded one and the calling thread blocks no signal, so the new image starts as
// the first did. Both come back when the value goes, which only happens when the exec failed.
class InPlaceExec {
 public:
  InPlaceExec();
  InPlaceExec(const InPlaceExec&) = delete;
  InPlaceExec& operator=(const InPlaceExec&) = delete;
  ~InPlaceExec();

 private:
  std::optional<rlimit> raised_;
  sigset_t mask_{};
};

}  // namespace kelvo_support::process_start
