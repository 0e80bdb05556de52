#pragma once

// The `status` command: build facts and what the local state files say, without the daemon or
// the hub.

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>

#include "support/environment.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent {

namespace status_report {

// Reads only the tag of whatever record the state file holds.
struct StateVersionProbe {
  std::string schema_version;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<StateVersionProbe>("StateVersionProbe", UnknownKeys::Ignore,
                                     required("schemaVersion", &StateVersionProbe::schema_version));
  }
};

// The object form, or an array holding exactly the one string.
std::expected<StateVersionProbe, kelvo_support::json::ReadError> read_probe(std::string_view bytes);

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
