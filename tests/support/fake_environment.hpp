#pragma once

// An environment lookup over a fixed table, for code that takes its variables as an argument.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"

namespace kelvo_test {

inline kelvo_support::environment::EnvLookup fake_environment(
    std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// The same over a plain map, for tables of cases that hold their variables as one.
inline kelvo_support::environment::EnvLookup env_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace kelvo_test
