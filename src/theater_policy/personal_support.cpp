#include "theater_policy/personal_support.hpp"

namespace kelvo_theater_policy {

std::optional<std::filesystem::path> personal_support_directory(
    const kelvo_support::environment::EnvLookup& env) {
  if (const auto data_home = env("XDG_DATA_HOME"); data_home && data_home->starts_with('/')) {
    return std::filesystem::path(*data_home) / "lumaveste";
  }
  if (const auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local/share" / "lumaveste";
  }
  return std::nullopt;
}

}  // namespace kelvo_theater_policy
