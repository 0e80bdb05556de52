#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/environment.hpp"

namespace kelvo_agent {

// The variable's value, an empty one included; unset or not UTF-8 is an error whose message
// names the variable.
std::expected<std::string, std::string> required_environment(
    std::string_view name,
    const kelvo_support::environment::EnvLookup& lookup =
        kelvo_support::environment::process_environment());

// The value when it is set and UTF-8.
std::optional<std::string> optional_environment(
    std::string_view name, const kelvo_support::environment::EnvLookup& lookup =
                               kelvo_support::environment::process_environment());

}  // namespace kelvo_agent
