#include "agent_core/runners/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvo_agent_core::process_tree {
namespace {

using std::chrono::steady_clock;

constexpr auto kRetryPause = std::chrono::milliseconds(5);

struct Entry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t session = 0;
  bool zombie = false;
};

bool read_number(std::string_view& rest, pid_t& out) {
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (error != std::errc()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return true;
}

// One entry from /proc/<pid>/stat; the command name may hold spaces and parentheses, so the
// fields are read after the last ')'.
bool read_entry(int proc, const char* name, Entry& entry) {
  pid_t pid = 0;
  const std::string_view text(name);
  if (std::from_chars(text.data(), text.data() + text.size(), pid).ec != std::errc() || pid <= 0) {
    return false;
  }
  const std::string path = std::string(text) + "/stat";
  const int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t got = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  if (got <= 0) return false;
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return false;
  std::string_view rest = stat.substr(close + 2);
  const char state = rest.front();
  rest.remove_prefix(2);
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  if (!read_number(rest, parent) || !read_number(rest, group) || !read_number(rest, session)) {
    return false;
  }
  entry = Entry{pid, parent, session, state == 'Z' || state == 'X'};
  return true;
}

std::vector<Entry> snapshot() {
  std::vector<Entry> entries;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return entries;
  const int proc = ::dirfd(dir);
  while (const dirent* item = ::readdir(dir)) {
    Entry entry;
    if (read_entry(proc, item->d_name, entry)) entries.push_back(entry);
  }
  ::closedir(dir);
  return entries;
}

// Kills the live descendants one walk finds; true when there were any.
bool kill_round(pid_t root) {
  const auto found = live_descendants(root);
  for (const pid_t pid : found) ::kill(pid, SIGKILL);
  return !found.empty();
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t root) {
  const auto entries = snapshot();
  std::unordered_multimap<pid_t, const Entry*> children;
  for (const auto& entry : entries) children.emplace(entry.parent, &entry);
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const Entry& child = *it->second;
      // A zombie cannot fork, but its children still hang below it until it is reaped.
      if (!child.zombie) found.push_back(child.pid);
      pending.push_back(child.pid);
    }
  }
  return found;
}

bool kill_descendants(pid_t root, std::chrono::milliseconds limit) {
  if (root <= 0) return true;
  const auto until = steady_clock::now() + limit;
  while (kill_round(root)) {
    if (steady_clock::now() >= until) return false;
    // Give the signals a moment to land before looking again.
    std::this_thread::sleep_for(kRetryPause);
  }
  return true;
}

void kill_session(pid_t session) {
  if (session <= 0) return;
  for (const auto& entry : snapshot()) {
    if (entry.session == session && !entry.zombie) ::kill(entry.pid, SIGKILL);
  }
}

bool end_own_descendants(std::chrono::milliseconds limit) {
  const auto until = steady_clock::now() + limit;
  const pid_t self = ::getpid();
  while (true) {
    kill_round(self);
    while (true) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped > 0) continue;
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0 && errno == ECHILD) return true;
      break;
    }
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace kelvo_agent_core::process_tree
