#pragma once

// Looking for processes through /proc. A process may end between listing and reading, and
// reading its files then fails with ESRCH: that reads as "not there", never as an exception.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The running children of `parent` that carry `marker` among their arguments.
inline std::vector<pid_t> children_with_argument(pid_t parent, std::string_view marker) {
  std::vector<pid_t> found;
  std::error_code failed;
  for (std::filesystem::directory_iterator it("/proc", failed), end; !failed && it != end;
       it.increment(failed)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    // The parent's id is the second field after the name, which may hold spaces and parentheses.
    const auto closing = stat.rfind(')');
    if (closing == std::string::npos || closing + 4 > stat.size()) continue;
    const std::string_view after = std::string_view(stat).substr(closing + 4);
    const std::string ppid(after.substr(0, after.find(' ')));
    if (ppid.empty() || ppid.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(ppid) != parent) {
      continue;
    }
    if (read_proc_file(it->path() / "cmdline").find(marker) == std::string::npos) continue;
    if (!proc_entry_running(it->path())) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace kelvo_test
