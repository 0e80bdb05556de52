#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Configuration from the process environment: switches and paths.
namespace kelvo_support::environment {

// Looks a variable up by name; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads the real process environment.
EnvLookup process_environment();

// Test builds show every name read through process_environment() to the one watcher, so a rule
// about which variables may be read shows in whichever test reaches the read. Shipped builds
// never call it.
using ReadWatcher = void (*)(std::string_view name);
void set_read_watcher(ReadWatcher watcher);

// A switch is on only when its value is exactly "1".
bool switch_on(std::string_view value_or_empty);
bool switch_enabled(std::string_view name, const EnvLookup& lookup = process_environment());

enum class PathError {
  Empty,
  Relative,
  NotCanonical,
  ContainsNul,
};

// The fixed sentence shown to people.
std::string_view message(PathError error);

// Accepts only an absolute path already in canonical form: no "." or ".." component, no
// repeated slash, no trailing slash except for "/" itself. Purely lexical: the file system is
// not consulted.
std::expected<std::filesystem::path, PathError> absolute_canonical_path(std::string_view text);

}  // namespace kelvo_support::environment
