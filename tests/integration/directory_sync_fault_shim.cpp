// Preloaded into the real executable: the sync of one directory fails with EIO, as on a disk that
// stopped taking writes. KELVO_TEST_FAILED_SYNC_DIRECTORY names the directory;
// KELVO_TEST_FAILED_SYNC_AFTER, when set, lets that many of its syncs pass first, and
// KELVO_TEST_FAILED_SYNC_COUNT, when set, fails only that many after them. Every other sync goes
// to the C library.
//
// As on a slow disk, every sync of KELVO_TEST_SLOW_SYNC_DIRECTORY or of a file under it first waits
// KELVO_TEST_SLOW_SYNC_MS milliseconds ("3000", or "3000-8000" for a wait drawn anew each time),
// while the file KELVO_TEST_SLOW_SYNC_WHILE exists when that is set. KELVO_TEST_SLOW_SYNC_LOG,
// when set, names a file each slowed sync appends its path to as it begins.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>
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

// "3000" waits that long; "3000-8000" draws each wait from that range.
long slow_ms(const char* wait) {
  char* rest = nullptr;
  const long low = std::strtol(wait, &rest, 10);
  if (rest == nullptr || *rest != '-') return low;
  const long high = std::strtol(rest + 1, nullptr, 10);
  if (high <= low) return low;
  static std::mutex mutex;
  static std::mt19937 draw{std::random_device{}()};
  const std::lock_guard lock(mutex);
  return std::uniform_int_distribution<long>(low, high)(draw);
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
  if (const char* log = std::getenv("KELVO_TEST_SLOW_SYNC_LOG")) {
    const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      const std::string line = path + "\n";
      (void)!::write(out, line.data(), line.size());
      ::close(out);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms(wait)));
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
