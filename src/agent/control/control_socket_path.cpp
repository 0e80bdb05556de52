#include "agent/control/control_socket_path.hpp"

#include <boost/json/parse.hpp>
#include <optional>
#include <string>

#include "support/file_access.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::mcp {
namespace {

constexpr std::size_t kConfigMaxBytes = 16'384;
constexpr std::string_view kConfigTag = "kelvo.app-config/1";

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

std::filesystem::path resolve_control_socket_path(
    const kelvo_support::environment::EnvLookup& environment) {
  if (auto set = environment("KELVO_AGENT_CONTROL_SOCKET_PATH"); set && !set->empty()) {
    return std::filesystem::path(*set);
  }
  if (auto configured = configured_path(environment)) return std::move(*configured);
  return default_control_socket_path();
}

std::filesystem::path default_control_socket_path() {
  return std::filesystem::path("/tmp/lumaveste-" + std::to_string(::getuid())) / "control.sock";
}

}  // namespace kelvo_agent::mcp
