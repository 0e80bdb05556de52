#pragma once

// Environment and configuration helpers shared by the commands.

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/command_error.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "support/environment.hpp"

namespace kelvo_agent_core::client {
class AgentClient;
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent {

using kelvo_support::environment::EnvLookup;

// The variable's value when it is set and valid UTF-8 text.
std::optional<std::string> text_environment(
    std::string_view name,
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The value of a mandatory variable, or "required environment variable is absent: " + name.
std::expected<std::string, CommandError> required_environment(
    std::string_view name,
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The one check of every variable that names a path, each that is set: absolute and canonical
// (no "." or ".." component, no doubled or trailing "/"), refused with the variable, its value
// and the reason. Run before any command, so nothing is read or written under such a path.
std::expected<void, CommandError> check_path_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The extra PEM trust bundle named by KELVO_TLS_CA_PATH; none when the variable is unset.
// `trusted_owner` is the account besides root that may own the bundle.
std::expected<std::optional<std::string>, CommandError> tls_ca_bundle_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment(),
    uid_t trusted_owner = ::geteuid());

// Why a hub client could not be built, as a command says it: the client's sentence, and for
// plain HTTP the switch that allows it on loopback.
CommandError client_build_refusal(const kelvo_agent_core::client::ClientError& error);

std::expected<kelvo_agent_core::client::AgentClient, CommandError> client_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The hub URL with its host replaced by "localhost" when the personal-pool file beside the state
// directory names that URL as this machine's own hub; otherwise the URL unchanged.
std::string hub_request_url(
    std::string_view url, const EnvLookup& env = kelvo_support::environment::process_environment());

std::expected<std::string, CommandError> read_trusted_root(const std::filesystem::path& path);

bool local_work_enabled(const EnvLookup& env = kelvo_support::environment::process_environment());
// Prints the local work gate record for `command`; always succeeds.
Outcome local_work_disabled(std::string_view command, std::ostream& out);
std::string local_work_gate_record(std::string_view command);

}  // namespace kelvo_agent
