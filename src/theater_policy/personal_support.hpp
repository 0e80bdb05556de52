#pragma once

#include <filesystem>
#include <optional>

#include "support/environment.hpp"

namespace kelvo_theater_policy {

// The per-user data directory: $XDG_DATA_HOME/lumaveste when that is absolute, else
// $HOME/.local/share/lumaveste when HOME is set and not empty, else nothing. Touches no file.
std::optional<std::filesystem::path> personal_support_directory(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

}  // namespace kelvo_theater_policy
