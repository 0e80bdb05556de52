#pragma once

// Environment and configuration helpers shared by the commands.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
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

// Every variable read as a path.
enum class PathVariable : std::uint8_t {
  StatePath,
  JournalPath,
  PolicyPath,
  ControlSocketPath,
  TlsCaPath,
  JoinCaOutputPath,
  LegalAcceptancePath,
  SupportBundlePath,
  UpdateHome,
  UpdateTrustedRootPath,
  UpdateMetadataPath,
  UpdateStagingPath,
  DiagnosticsHome,
  HomeMembershipSocketPath,
  HigherMembershipSocketPaths,
  AppGatewayDiscovery,
  TheaterViewerDir,
  TheaterViewerManifest,
};
inline constexpr std::size_t kPathVariableCount = 18;

std::string_view variable_name(PathVariable variable);
std::optional<PathVariable> path_variable_named(std::string_view name);

class PathSet {
 public:
  constexpr PathSet() = default;
  constexpr PathSet(std::initializer_list<PathVariable> variables) {
    for (const PathVariable variable : variables) bits_ |= bit(variable);
  }
  static constexpr PathSet every() {
    PathSet all;
    all.bits_ = (std::uint32_t{1} << kPathVariableCount) - 1;
    return all;
  }
  constexpr bool contains(PathVariable variable) const { return (bits_ & bit(variable)) != 0; }
  constexpr PathSet operator|(PathSet other) const {
    PathSet both;
    both.bits_ = bits_ | other.bits_;
    return both;
  }
  friend constexpr bool operator==(PathSet, PathSet) = default;

 private:
  static constexpr std::uint32_t bit(PathVariable variable) {
    return std::uint32_t{1} << static_cast<unsigned>(variable);
  }
  std::uint32_t bits_ = 0;
};

// The one check of a variable that names a path: absolute and canonical (no "." or ".."
// component, no doubled or trailing "/"), refused with the variable, its value and the reason.
// Gives the value, or none when it is unset, not text, or (where that means unset) empty.
std::expected<std::optional<std::string>, CommandError> checked_path_environment(
    PathVariable variable,
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The check of each variable of `variables` that is set, in the order of the enumeration. A
// command runs it on what it reads before it reads or writes anything under such a path.
std::expected<void, CommandError> check_path_environment(
    PathSet variables, const EnvLookup& env = kelvo_support::environment::process_environment());
// The same for every path variable.
std::expected<void, CommandError> check_path_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());

// From now on, in test builds, the process stops when anything reads a path variable outside
// `declared` through the process environment: `command` said it reads no other.
void watch_path_reads(std::string_view command, PathSet declared);

// The extra PEM trust bundle named by KELVO_TLS_CA_PATH; none when the variable is unset.
// `trusted_owner` is the account besides root that may own the bundle.
std::expected<std::optional<std::string>, CommandError> tls_ca_bundle_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment(),
    uid_t trusted_owner = ::geteuid());

// Why a hub client could not be built, as a command says it: the client's sentence, and for
// plain HTTP the switch that allows it on loopback.
CommandError client_build_refusal(const kelvo_agent_core::client::ClientError& error);

// A hub call's failure as a one-shot command tells it, in one sentence: the client's own, with
// what the error carries (the address asked and the transport's words; the limit's cause and
// wait), and for a refusal, a limit or an unreadable answer the hub that gave it.
std::string hub_failure_text(const kelvo_agent_core::client::AgentClient& client,
                             const kelvo_agent_core::client::ClientError& error);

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
