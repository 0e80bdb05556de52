#pragma once

// `diagnostics`: the bare local report, and the sub-verbs that relay the owner's decisions on
// the daemon's diagnostics store.

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <filesystem>
#include <optional>

#include "agent/cli/dispatcher.hpp"
#include "support/environment.hpp"

namespace kelvo_agent {

// The daemon's control socket as the owner's commands find it.
std::expected<std::filesystem::path, std::string> owner_control_socket_path();

// The build, the identity summary and the work summary, from local files only. Never fails: what
// cannot be read is reported "unreadable".
boost::json::value diagnostics_report(const std::optional<std::filesystem::path>& journal_path,
                                      const std::optional<std::filesystem::path>& state_path);

// `diagnostics` without a further argument: the report as one line.
Outcome diagnostics_command(const Invocation& invocation);

// `diagnostics status|show|send <sha256>|discard [--include-sent]`.
Outcome diagnostics_subverb_command(const Invocation& invocation);

}  // namespace kelvo_agent
