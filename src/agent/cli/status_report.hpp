#pragma once

// The `status` command: build facts and what the local state files say, without the daemon or
// the hub.

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/environment.hpp"

namespace kelvo_agent {

namespace status_report {

// "enrolled", "decommission-in-progress" or "state-unreadable" for a tag.
std::string_view identity_state_of(std::string_view schema_version);

}  // namespace status_report

struct StatusSources {
  kelvo_support::environment::EnvLookup env = kelvo_support::environment::process_environment();
  // The state file's bytes as custody stores them; "not found" when there is none.
  std::function<std::expected<std::string, std::error_code>(const std::filesystem::path&)>
      read_state_bytes;
  std::function<std::string(const std::optional<std::filesystem::path>&)> custody_label;
};

// The record, one line of compact JSON with sorted keys (no line feed).
std::string status_record(const StatusSources& sources);

// The sources of the running process.
StatusSources production_status_sources();

// Prints the record; never fails.
void status(const StatusSources& sources, std::ostream& out);

}  // namespace kelvo_agent
