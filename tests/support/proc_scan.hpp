#pragma once

// Looking for processes through /proc. A process may end between listing and reading, and
// reading its files then fails with ESRCH: that reads as "not there", never as an exception.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo_test {

// The whole of a small /proc file, or empty when it cannot be read.
inline std::string read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Running, not merely a zombie awaiting its reaper.
inline bool proc_entry_running(const std::filesystem::path& entry) {
  const std::string stat = read_proc_file(entry / "stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

inline bool process_running(pid_t pid) {
  return proc_entry_running(std::filesystem::path("/proc") / std::to_string(pid));
}

// True when some running process carries `marker` among its arguments.
inline bool process_with_argument(std::string_view marker) {
  std::error_code failed;
  for (std::filesystem::directory_iterator it("/proc", failed), end; !failed && it != end;
       it.increment(failed)) {
    if (read_proc_file(it->path() / "cmdline").find(marker) == std::string::npos) continue;
    if (proc_entry_running(it->path())) return true;
  }
  return false;
}

}  // namespace kelvo_test
