#include "agent/base/cli_environment.hpp"

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <system_error>

#include "agent/linux_state/linux_state_directory.hpp"
#include "agent_core/client/client.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"

namespace kelvo_agent {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using file_access::FileError;

constexpr std::size_t kCaBundleBound = 1024 * 1024;
constexpr std::size_t kTrustedRootBound = 1024 * 1024;
constexpr std::size_t kPersonalPoolBound = 16384;

CommandError os_error(int error_number) {
  return CommandError::os(std::error_code(error_number, std::generic_category()));
}

int errno_of(const file_access::FileFailure& failure) {
  return failure.sys_errno != 0 ? failure.sys_errno : EIO;
}

bool real_or_linked_directory(const fs::path& path) {
  const auto seen = file_access::status(path, file_access::Links::Follow);
  return seen && seen->kind == file_access::Kind::Directory;
}

}  // namespace

std::optional<std::string> text_environment(std::string_view name, const EnvLookup& env) {
  std::optional<std::string> value = env(name);
  if (value && !kelvo_support::text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<std::string, CommandError> required_environment(std::string_view name,
                                                              const EnvLookup& env) {
  if (auto value = text_environment(name, env)) return std::move(*value);
  return std::unexpected(
      CommandError::message("required environment variable is absent: " + std::string(name)));
}

namespace {

using kelvo_support::environment::PathError;

// How each variable is read, in the order of the enumeration. `relative` keeps the sentence a
// variable's reader has always given for a relative value; `list` splits on commas, each piece
// trimmed and blank ones skipped.
struct PathVariableRow {
  PathVariable variable;
  std::string_view name;
  bool empty_is_unset = false;
  std::string_view relative = {};
  bool list = false;
};

constexpr PathVariableRow kPathVariables[] = {
    {PathVariable::StatePath, "KELVO_AGENT_STATE_PATH"},
    {PathVariable::JournalPath, "KELVO_AGENT_JOURNAL_PATH"},
    {PathVariable::PolicyPath, "KELVO_CONTRIBUTION_POLICY_PATH"},
    {PathVariable::ControlSocketPath, "KELVO_AGENT_CONTROL_SOCKET_PATH", true},
    {PathVariable::TlsCaPath, "KELVO_TLS_CA_PATH", false, "TLS CA path must be absolute"},
    // Set but empty, the join refuses it for what it is: an output path for no authority.
    {PathVariable::JoinCaOutputPath, "KELVO_JOIN_CA_OUTPUT_PATH", true,
     "certificate authority output path must be absolute"},
    {PathVariable::LegalAcceptancePath, "KELVO_LEGAL_ACCEPTANCE_PATH", true,
     "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute path"},
    {PathVariable::SupportBundlePath, "KELVO_SUPPORT_BUNDLE_PATH", false,
     "support bundle output path must be absolute"},
    {PathVariable::UpdateHome, "KELVO_UPDATE_HOME", true},
    {PathVariable::UpdateTrustedRootPath, "KELVO_UPDATE_TRUSTED_ROOT_PATH", true},
    {PathVariable::UpdateMetadataPath, "KELVO_UPDATE_METADATA_PATH"},
    {PathVariable::UpdateStagingPath, "KELVO_UPDATE_STAGING_PATH"},
    {PathVariable::DiagnosticsHome, "KELVO_DIAGNOSTICS_HOME", true},
    {PathVariable::HomeMembershipSocketPath, "KELVO_HOME_MEMBERSHIP_SOCKET_PATH", true},
    {PathVariable::HigherMembershipSocketPaths,
     "KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS",
     true,
     {},
     true},
    {PathVariable::AppGatewayDiscovery, "KELVO_APP_GATEWAY_DISCOVERY"},
    {PathVariable::TheaterViewerDir, "KELVO_THEATER_VIEWER_DIR"},
    {PathVariable::TheaterViewerManifest, "KELVO_THEATER_VIEWER_MANIFEST"},
};
static_assert(std::size(kPathVariables) == kPathVariableCount);

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kPathVariables); ++i) {
    if (static_cast<std::size_t>(kPathVariables[i].variable) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

const PathVariableRow& row_of(PathVariable variable) {
  return kPathVariables[static_cast<std::size_t>(variable)];
}

std::string reason(PathError error, std::string_view value) {
  switch (error) {
    case PathError::Empty:
      return "it is set but empty";
    case PathError::Relative:
      return std::string(value) + " is not absolute";
    case PathError::NotCanonical:
      return std::string(value) +
             " is not canonical (it has a . or .. component, a doubled / or a trailing /)";
    case PathError::ContainsNul:
      return "it contains a NUL character";
  }
  return std::string(value) + " is not a usable path";
}

std::expected<void, CommandError> check_value(const PathVariableRow& row, std::string_view value) {
  const auto checked = kelvo_support::environment::absolute_canonical_path(value);
  if (checked) return {};
  const PathError error = checked.error();
  if (!row.relative.empty() && (error == PathError::Relative || error == PathError::Empty)) {
    return std::unexpected(CommandError::message(std::string(row.relative)));
  }
  return std::unexpected(CommandError::message(
      std::string(row.name) + " must be an absolute, canonical path: " + reason(error, value)));
}

// The set a command declared, and its name for the stop's message; written once, before the
// watcher is installed.
std::atomic<PathSet> g_declared{};
std::string g_watched_command;

void stop_at_undeclared_read(std::string_view name) {
  const std::optional<PathVariable> variable = path_variable_named(name);
  if (!variable || g_declared.load(std::memory_order_acquire).contains(*variable)) return;
  std::fprintf(stderr, "path variable read by a command that does not declare it: %.*s by %s\n",
               static_cast<int>(name.size()), name.data(), g_watched_command.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string_view variable_name(PathVariable variable) { return row_of(variable).name; }

std::optional<PathVariable> path_variable_named(std::string_view name) {
  for (const PathVariableRow& row : kPathVariables) {
    if (row.name == name) return row.variable;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, CommandError> checked_path_environment(
    PathVariable variable, const EnvLookup& env) {
  const PathVariableRow& row = row_of(variable);
  // A value that is not text counts as unset for every reader.
  std::optional<std::string> value = text_environment(row.name, env);
  if (!value || (value->empty() && row.empty_is_unset)) return std::optional<std::string>{};
  if (!row.list) {
    if (auto checked = check_value(row, *value); !checked) return std::unexpected(checked.error());
    return value;
  }
  for (const std::string_view piece : kelvo_support::text::comma_list(*value)) {
    if (auto checked = check_value(row, piece); !checked) return std::unexpected(checked.error());
  }
  return value;
}

std::expected<void, CommandError> check_path_environment(PathSet variables, const EnvLookup& env) {
  for (const PathVariableRow& row : kPathVariables) {
    if (!variables.contains(row.variable)) continue;
    if (auto checked = checked_path_environment(row.variable, env); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return {};
}

std::expected<void, CommandError> check_path_environment(const EnvLookup& env) {
  return check_path_environment(PathSet::every(), env);
}

void watch_path_reads(std::string_view command, PathSet declared) {
  g_watched_command = std::string(command);
  g_declared.store(declared, std::memory_order_release);
  kelvo_support::environment::set_read_watcher(&stop_at_undeclared_read);
}

std::expected<std::optional<std::string>, CommandError> tls_ca_bundle_from_environment(
    const EnvLookup& env, uid_t trusted_owner) {
  const std::optional<std::string> given = text_environment("KELVO_TLS_CA_PATH", env);
  if (!given) return std::optional<std::string>{};
  const fs::path path(*given);
  if (!path.is_absolute()) {
    return std::unexpected(CommandError::message("TLS CA path must be absolute"));
  }
  // The system's error alone would not say which file it met.
  const auto unreadable = [&path](int number) {
    return std::unexpected(CommandError::message("TLS CA bundle " + path.string() + ": " +
                                                 kelvo_support::os_error_text(number)));
  };
  // The sentences are the bundle's rules; what follows them names the file and what is wrong.
  const auto refused = [&path](std::string_view rule, const std::string& why) {
    return std::unexpected(CommandError::message(std::string(rule) + ": " + path.string() + " " +
                                                 why));
  };
  const auto canonical = file_access::resolve(path);
  if (!canonical) return unreadable(errno_of(canonical.error()));
  if (!linux_state::same_components(path, *canonical)) {
    return refused("TLS CA path must be canonical and contain no symlink traversal",
                   "resolves to " + canonical->string());
  }
  // Opened once without blocking (a FIFO planted at the path cannot hold the open) and without
  // following a link; every rule is judged on what was opened.
  file_access::Status opened;
  auto bytes = file_access::read_file(path, {.max_bytes = kCaBundleBound}, &opened);
  constexpr std::string_view kFileRule =
      "TLS CA bundle must be a non-writable regular file from 1 byte through 1 MiB";
  if (!bytes && bytes.error().sys_errno != 0) return unreadable(bytes.error().sys_errno);
  if (!bytes && bytes.error().kind == FileError::NotRegularFile) {
    return refused(kFileRule, "is not a regular file");
  }
  if ((opened.mode & 0022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(opened.mode));
    return refused(kFileRule, "is writable by group or others (mode " + std::string(mode) + ")");
  }
  if (opened.size < 1 || opened.size > kCaBundleBound) {
    return refused(kFileRule, "holds " + std::to_string(opened.size) + " bytes");
  }
  // A second name may sit in a directory that someone else can rewrite. A bundle renamed over
  // since the open has no name left and is the whole file it was.
  if (opened.links > 1) {
    return refused("TLS CA bundle must have a single link",
                   "has " + std::to_string(opened.links) + " names");
  }
  // Whoever can rewrite the bundle can add a hub root, so only root or this user may own it.
  if (opened.owner != 0 && opened.owner != trusted_owner) {
    return refused("TLS CA bundle must be owned by root or by the running user",
                   "belongs to uid " + std::to_string(opened.owner));
  }
  // Grown past the bound, or emptied, between the open and the read.
  if (!bytes || bytes->empty()) {
    const std::size_t held = bytes ? 0 : kCaBundleBound + 1;
    return refused("TLS CA bundle must contain 1 byte through 1 MiB",
                   "held " + std::to_string(held) + " bytes when read");
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<kelvo_agent_core::client::AgentClient, CommandError> client_from_environment(
    const EnvLookup& env) {
  auto url = required_environment("KELVO_CONTROL_PLANE_URL", env);
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string request_url = hub_request_url(*url, env);
  const bool insecure_loopback = text_environment("KELVO_ALLOW_INSECURE_LOOPBACK", env) == "1";
  auto bundle = tls_ca_bundle_from_environment(env);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  std::optional<std::string_view> pem;
  if (*bundle) pem = **bundle;
  kelvo_agent_core::client::ClientOptions options;
  options.environment = env;
  auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(
      request_url, insecure_loopback, pem, std::move(options));
  if (!client) return std::unexpected(client_build_refusal(client.error()));
  return std::move(*client);
}

CommandError client_build_refusal(const kelvo_agent_core::client::ClientError& error) {
  // The owner sees the sentence of what is wrong with the address, not the variant's name.
  std::string text = error.message();
  if (error.kind() == kelvo_agent_core::client::ClientErrorKind::InsecureTransport) {
    text +=
        " (a hub on 127.0.0.1, ::1 or localhost may use http:// with "
        "KELVO_ALLOW_INSECURE_LOOPBACK=1; any other hub needs https://)";
  }
  return CommandError::message(std::move(text));
}

std::string hub_failure_text(const kelvo_agent_core::client::AgentClient& client,
                             const kelvo_agent_core::client::ClientError& error) {
  using kelvo_agent_core::client::ClientErrorKind;
  std::string text = error.message();
  if (const auto* underlying = error.underlying(); underlying && !underlying->text.empty()) {
    text += ": " + underlying->text;
  }
  if (const auto* rejection = error.rejection(); rejection && rejection->retry_after_seconds) {
    text += "; try again in " + std::to_string(*rejection->retry_after_seconds) + " s";
  }
  if (const auto* limit = error.rate_limit()) {
    if (limit->cause) text += " (" + *limit->cause + ")";
    if (limit->retry_after_seconds) {
      text += "; try again in " + std::to_string(*limit->retry_after_seconds) + " s";
    }
  }
  // A transport failure names the address it asked already; a record the hub sent that broke a
  // rule keeps the rule's own sentence.
  const auto kind = error.kind();
  if (kind == ClientErrorKind::Rejected || kind == ClientErrorKind::RateLimited ||
      kind == ClientErrorKind::InvalidResponse) {
    text += " (hub " + client.base_url() + ")";
  }
  return text;
}

std::string hub_request_url(std::string_view url, const EnvLookup& env) {
  const std::string unchanged(url);
  const std::optional<std::string> state = text_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state) return unchanged;
  const fs::path state_directory = fs::path(*state).parent_path();
  if (state_directory.empty()) return unchanged;
  const fs::path root = state_directory.parent_path();
  if (!real_or_linked_directory(state_directory) || root.empty() ||
      !real_or_linked_directory(root)) {
    return unchanged;
  }
  const auto bytes =
      kelvo_support::private_file::read_regular(root / "hub" / "pool.json", kPersonalPoolBound);
  if (!bytes) return unchanged;

  boost::system::error_code parse_error;
  const boost::json::value pool = boost::json::parse(*bytes, parse_error);
  if (parse_error || !pool.is_object()) return unchanged;
  const auto* schema = pool.as_object().if_contains("schemaVersion");
  const auto* own_url = pool.as_object().if_contains("controlPlaneUrl");
  if (schema == nullptr || !schema->is_string() ||
      schema->get_string() != "kelvo.personal-pool/1" || own_url == nullptr ||
      !own_url->is_string() || own_url->get_string() != url) {
    return unchanged;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return unchanged;
  boost::urls::url rewritten(*parsed);
  rewritten.normalize();
  if (rewritten.scheme() != "https" || rewritten.host() == "localhost") return unchanged;
  rewritten.set_host_name("localhost");
  // Serialised as a parsed URL is: the default port dropped and a path of at least "/".
  if (rewritten.has_port() && rewritten.port_number() == 443) rewritten.remove_port();
  if (rewritten.path().empty()) rewritten.set_path_absolute(true);
  return std::string(rewritten.buffer());
}

std::expected<std::string, CommandError> read_trusted_root(const fs::path& path) {
  auto bytes = file_access::read_file(path, {.max_bytes = kTrustedRootBound});
  if (!bytes) {
    switch (bytes.error().kind) {
      case FileError::SymbolicLink:
      case FileError::NotRegularFile:
      case FileError::TooLarge:
        return std::unexpected(CommandError::message(
            "trusted update root must be a regular non-symlink file at most 1 MiB"));
      default:
        return std::unexpected(os_error(errno_of(bytes.error())));
    }
  }
  if (bytes->empty()) {
    return std::unexpected(CommandError::message("trusted update root must not be empty"));
  }
  return std::move(*bytes);
}

bool local_work_enabled(const EnvLookup& env) {
  return text_environment("KELVO_WORK_ENABLED", env) == "1";
}

std::string local_work_gate_record(std::string_view command) {
  boost::json::object gate;
  gate["capacityAdvertised"] = false;
  gate["command"] = command;
  gate["identityAccessed"] = false;
  gate["networkAccessed"] = false;
  gate["reason"] = "local-work-disabled";
  gate["schemaVersion"] = "kelvo.agent-local-work-gate/1";
  gate["status"] = "disabled";
  gate["workClaimed"] = false;
  gate["workEnabled"] = false;
  gate["workJournalAccessed"] = false;
  gate["workloadExecuted"] = false;
  return kelvo_support::json::write_sorted(gate);
}

Outcome local_work_disabled(std::string_view command, std::ostream& out) {
  out << local_work_gate_record(command) << '\n';
  out.flush();
  return {};
}

}  // namespace kelvo_agent
