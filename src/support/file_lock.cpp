#include "support/file_lock.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/io_thread.hpp"

namespace kelvo_support {

std::expected<void, LockFailure> lock_within(int fd, std::chrono::milliseconds patience,
                                             LockKind kind) {
  io_thread::blocking("file lock wait");
  const int operation = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Short pauses at first, for a holder that is about to let go; longer ones after.
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, operation) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(LockFailure{.busy = false, .error_number = errno});
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(LockFailure{.busy = true, .error_number = errno});
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace kelvo_support
