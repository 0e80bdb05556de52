#pragma once

#include <chrono>
#include <expected>

// Advisory locks on state files and directories, taken within a bounded time: a process that
// holds one for ever must not hold up every other command with it.
namespace kelvo_support {

enum class LockKind { Exclusive, Shared };

struct LockFailure {
  bool busy = false;     // still held by another open file when the patience ran out
  int error_number = 0;  // the system's error otherwise
};

// The time a command waits for a state directory's lock that another process holds.
inline constexpr std::chrono::milliseconds kStateLockPatience{2000};

// Takes the flock on `fd`, asking without blocking and again every few milliseconds until
// `patience` has passed.
std::expected<void, LockFailure> lock_within(int fd, std::chrono::milliseconds patience,
                                             LockKind kind = LockKind::Exclusive);

}  // namespace kelvo_support
