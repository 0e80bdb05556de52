#include "theater_policy/personal_support.hpp"

namespace kelvo_theater_policy {

std::optional<std::filesystem::path> personal_support_directory(
    const kelvo_support::environment::EnvLookup& env) {
  if (const auto data_home = env("XDG_DATA_HOME"); data_home && data_home->starts_with('/')) {
    return std::filesystem::path(*data_home) / "lumaveste";
  }
  // A relative HOME would put the directory wherever the command happens to run.
  if (const auto home = env("HOME"); home && home->starts_with('/')) {
    return std::filesystem::path(*home) / ".local/share" / "lumaveste";
  }
  return std::nullopt;
}

}  // namespace kelvo_theater_policy
