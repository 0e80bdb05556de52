#pragma once

// How the agent and bridge registries are read: without following a link or blocking on a FIFO
// planted at the path; an absent file is none, and anything else that is not this registry is
// refused naming the file, so that no writer replaces what it could not read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json_value.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::agents {

template <class Registry>
std::expected<std::optional<Registry>, std::string> load_registry_file(
    const std::filesystem::path& path, std::size_t bound, std::string_view what,
    std::string_view schema) {
  namespace pf = kelvo_support::private_file;
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(path.string() + ": " + why);
  };
  const auto text = pf::read_regular(path, bound);
  if (!text) {
    if (text.error().kind == pf::FileError::NotFound) return std::optional<Registry>();
    return refuse(pf::describe(text.error()));
  }
  auto registry = kelvo_support::json::read<Registry>(*text);
  if (!registry) return refuse("not " + std::string(what) + ": " + registry.error().to_string());
  // `what` carries its article ("an agent registry"); the schema sentence names it with "the".
  if (registry->schema_version != schema) {
    return refuse("the " + std::string(what.substr(what.find(' ') + 1)) +
                  " uses an unsupported schema version");
  }
  return std::optional<Registry>(std::move(*registry));
}

}  // namespace kelvo_agent::agents
