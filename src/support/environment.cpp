#include "support/environment.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace kelvo_support::environment {

namespace {

std::atomic<ReadWatcher> g_watcher{nullptr};

}  // namespace

void set_read_watcher(ReadWatcher watcher) { g_watcher.store(watcher, std::memory_order_release); }

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
#ifdef KELVO_IO_THREAD_CHECK
    if (const ReadWatcher watcher = g_watcher.load(std::memory_order_acquire)) watcher(name);
#endif
    // getenv needs a terminated name; the copy also keeps a name with a NUL from matching early.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool switch_on(std::string_view value_or_empty) { return value_or_empty == "1"; }

bool switch_enabled(std::string_view name, const EnvLookup& lookup) {
  const std::optional<std::string> value = lookup(name);
  return value.has_value() && switch_on(*value);
}

std::string_view message(PathError error) {
  switch (error) {
    case PathError::Empty:
      return "the path is empty";
    case PathError::Relative:
      return "the path is not absolute";
    case PathError::NotCanonical:
      return "the path is not canonical";
    case PathError::ContainsNul:
      return "the path contains a nul character";
  }
  return "the path is invalid";
}

std::expected<std::filesystem::path, PathError> absolute_canonical_path(std::string_view text) {
  if (text.empty()) return std::unexpected(PathError::Empty);
  // The system calls would stop at a NUL and act on a different, shorter path.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(PathError::ContainsNul);
  if (text.front() != '/') return std::unexpected(PathError::Relative);
  if (text.size() > 1 && text.back() == '/') return std::unexpected(PathError::NotCanonical);

  // Each component sits between a slash and the next slash or the end.
  std::size_t start = 1;
  while (start <= text.size() && text.size() > 1) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") {
      return std::unexpected(PathError::NotCanonical);
    }
    start = end + 1;
  }
  return std::filesystem::path(text);
}

}  // namespace kelvo_support::environment
