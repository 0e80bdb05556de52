// Preloaded into the real executable: the sync of one directory fails with EIO, as on a disk that
// stopped taking writes. KELVO_TEST_FAILED_SYNC_DIRECTORY names the directory;
// KELVO_TEST_FAILED_SYNC_AFTER, when set, lets that many of its syncs pass first, and
// KELVO_TEST_FAILED_SYNC_COUNT, when set, fails only that many after them. Every other sync goes
// to the C library.
//
// As on a slow disk, every sync of KELVO_TEST_SLOW_SYNC_DIRECTORY or of a file in it first waits
// KELVO_TEST_SLOW_SYNC_MS milliseconds, while the file KELVO_TEST_SLOW_SYNC_WHILE exists when that
// is set.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using SyncCall = int (*)(int);

std::atomic<long> seen_syncs{0};

bool names_failing_directory(int fd) {
  const char* wanted = std::getenv("KELVO_TEST_FAILED_SYNC_DIRECTORY");
  struct stat info {};
  if (wanted == nullptr || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 && std::string(target, static_cast<std::size_t>(length)) == wanted;
}

std::string path_of(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

void wait_if_slow(int fd) {
  const char* slow = std::getenv("KELVO_TEST_SLOW_SYNC_DIRECTORY");
  const char* wait = std::getenv("KELVO_TEST_SLOW_SYNC_MS");
  if (slow == nullptr || wait == nullptr) return;
  const std::string directory(slow);
  const std::string path = path_of(fd);
  if (path != directory && !path.starts_with(directory + "/")) return;
  const char* switch_file = std::getenv("KELVO_TEST_SLOW_SYNC_WHILE");
  if (switch_file != nullptr && ::access(switch_file, F_OK) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
}

}  // namespace

extern "C" int fsync(int fd) {
  wait_if_slow(fd);
  if (names_failing_directory(fd)) {
    const char* after = std::getenv("KELVO_TEST_FAILED_SYNC_AFTER");
    const char* count = std::getenv("KELVO_TEST_FAILED_SYNC_COUNT");
    const long allowed = after != nullptr ? std::atol(after) : 0;
    const long failing = count != nullptr ? std::atol(count) : LONG_MAX - allowed;
    const long seen = seen_syncs.fetch_add(1);
    if (seen >= allowed && seen - allowed < failing) {
      errno = EIO;
      return -1;
    }
  }
  static const auto real = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
