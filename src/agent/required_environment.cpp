#include "agent/required_environment.hpp"

#include "agent/host_text.hpp"

namespace kelvo_agent {

std::optional<std::string> optional_environment(
    std::string_view name, const kelvo_support::environment::EnvLookup& lookup) {
  auto value = lookup(name);
  if (!value || !host_text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> required_environment(
    std::string_view name, const kelvo_support::environment::EnvLookup& lookup) {
  auto value = optional_environment(name, lookup);
  if (!value) {
    return std::unexpected("required environment variable is absent: " + std::string(name));
  }
  return std::move(*value);
}

}  // namespace kelvo_agent
