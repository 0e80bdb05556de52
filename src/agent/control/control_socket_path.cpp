#include "agent/control/control_socket_path.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/file_access.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::mcp {
namespace {

constexpr std::size_t kConfigMaxBytes = 16'384;
constexpr std::string_view kConfigTag = "kelvo.app-config/1";
// A map has at most 340 lines of three ids each.
constexpr std::size_t kUidMapMaxBytes = 16'384;

struct UidRange {
  std::uint64_t inside = 0;
  std::uint64_t outside = 0;
  std::uint64_t count = 0;
};

// The ranges of a uid map, three decimal ids a line; none for text of another shape.
std::optional<std::vector<UidRange>> uid_ranges(std::string_view text) {
  std::vector<UidRange> ranges;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::uint64_t ids[3] = {};
    for (auto& id : ids) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      const auto [past, error] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (error != std::errc() || id > UINT32_MAX) return std::nullopt;
      line.remove_prefix(static_cast<std::size_t>(past - line.data()));
    }
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (!line.empty() || ids[2] == 0) return std::nullopt;
    ranges.push_back({ids[0], ids[1], ids[2]});
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

// The file is the desktop app's: read without following a link, and only a small regular file.
std::optional<std::string> read_config(const std::filesystem::path& path) {
  auto text = kelvo_support::file_access::read_file(path, {.max_bytes = kConfigMaxBytes});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::filesystem::path> configured_path(
    const kelvo_support::environment::EnvLookup& environment) {
  const auto support = kelvo_theater_policy::personal_support_directory(environment);
  if (!support) return std::nullopt;
  const auto text = read_config(*support / "config" / "app.json");
  if (!text) return std::nullopt;
  boost::system::error_code error;
  const auto value = boost::json::parse(*text, error);
  if (error || !value.is_object()) return std::nullopt;
  const auto& config = value.get_object();
  const auto* tag = config.if_contains("schemaVersion");
  if (tag == nullptr || !tag->is_string() || tag->get_string() != kConfigTag) return std::nullopt;
  const auto* path = config.if_contains("controlSocketPath");
  if (path == nullptr || !path->is_string() || path->get_string().empty()) return std::nullopt;
  return std::filesystem::path(std::string(path->get_string()));
}

}  // namespace

std::optional<uid_t> outer_uid(std::string_view uid_map, uid_t uid) {
  const auto ranges = uid_ranges(uid_map);
  if (!ranges) return std::nullopt;
  const std::uint64_t id = uid;
  for (const auto& range : *ranges) {
    if (id < range.inside || id - range.inside >= range.count) continue;
    const std::uint64_t outside = range.outside + (id - range.inside);
    if (outside > UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(outside);
  }
  return std::nullopt;
}

namespace {

// The path set in the environment or the desktop app's config, none when neither sets one.
std::optional<std::filesystem::path> set_path(
    const kelvo_support::environment::EnvLookup& environment) {
  if (auto set = environment("KELVO_AGENT_CONTROL_SOCKET_PATH"); set && !set->empty()) {
    return std::filesystem::path(*set);
  }
  return configured_path(environment);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment) {
  if (auto set = set_path(environment)) return std::move(*set);
  return default_control_socket_path();
}

std::expected<std::filesystem::path, std::string> resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment,
    const std::expected<std::filesystem::path, std::string>& default_path) {
  if (auto set = set_path(environment)) return std::move(*set);
  return default_path;
}

std::expected<std::filesystem::path, std::string> default_control_socket_path(
    const UserNamespaceView& view) {
  using kelvo_support::user_namespace::Level;
  std::optional<uid_t> outer;
  std::string cause;
  switch (view.level) {
    case Level::Initial:
      outer = view.uid;
      break;
    case Level::Child:
      if (view.uid_map) outer = outer_uid(*view.uid_map, view.uid);
      cause = view.uid_map ? "/proc/self/uid_map gives uid " + std::to_string(view.uid) +
                                 " no uid outside its user namespace"
                           : "/proc/self/uid_map cannot be read";
      break;
    case Level::Nested:
      cause =
          "this user namespace lies inside another one, whose ids /proc/self/uid_map does "
          "not tell";
      break;
    case Level::Unknown:
      cause =
          "how deep this user namespace lies cannot be told, and with it what "
          "/proc/self/uid_map gives";
      break;
  }
  if (!outer) {
    return std::unexpected("the control socket of this user cannot be told: " + cause +
                           "; set KELVO_AGENT_CONTROL_SOCKET_PATH to the socket's path");
  }
  return std::filesystem::path("/tmp/lumaveste-" + std::to_string(*outer)) / "control.sock";
}

UserNamespaceView this_user_namespace() {
  UserNamespaceView view{.uid = ::getuid(), .level = kelvo_support::user_namespace::level()};
  if (view.level == kelvo_support::user_namespace::Level::Child) {
    auto map =
        kelvo_support::file_access::read_file("/proc/self/uid_map", {.max_bytes = kUidMapMaxBytes});
    if (map) view.uid_map = std::move(*map);
  }
  return view;
}

std::expected<std::filesystem::path, std::string> default_control_socket_path() {
  return default_control_socket_path(this_user_namespace());
}

}  // namespace kelvo_agent::mcp
