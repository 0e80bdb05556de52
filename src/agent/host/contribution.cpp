#include "agent/host/contribution.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <iterator>
#include <utility>
#include <vector>

#include "support/file_access.hpp"
#include "support/os_error.hpp"

namespace kelvo_agent::contribution {
namespace {

constexpr std::uint64_t kOneDaySeconds = 86400;
constexpr std::uint64_t kOnePebibyte = std::uint64_t{1} << 50;
constexpr std::size_t kNativeToolsMaxBytes = 16384;

std::unexpected<PolicyError> fail(PolicyFault fault, std::string_view key = {}) {
  return std::unexpected(PolicyError{fault, 0, key});
}
std::unexpected<PolicyError> fail_os(int error_number) {
  return std::unexpected(PolicyError{PolicyFault::System, error_number, {}});
}

// Path components that count: repeated separators, a trailing one and "." do not.
std::vector<std::string_view> significant_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The resolved path, or the errno of the failure.
std::expected<std::string, int> resolve(const std::string& path) {
  auto resolved = kelvo_support::file_access::resolve(path);
  if (!resolved) {
    return std::unexpected(resolved.error().sys_errno != 0 ? resolved.error().sys_errno : EIO);
  }
  return resolved->string();
}

bool same_components(std::string_view given, std::string_view canonical) {
  return significant_components(given) == significant_components(canonical);
}

std::optional<std::string_view> first_named(const ContributionPolicy& p, Citizenship citizenship) {
  struct Named {
    std::string_view key;
    bool named;
  };
  const auto first = [](std::initializer_list<Named> keys) -> std::optional<std::string_view> {
    for (const Named& k : keys) {
      if (k.named) return k.key;
    }
    return std::nullopt;
  };
  switch (citizenship) {
    case Citizenship::Home:
      return std::nullopt;
    case Citizenship::Guest:
      return first({
          {"appConnections", p.app_connections.has_value()},
          {"engineDoor", p.engine_door.has_value()},
          {"engineModels", p.engine_models.has_value()},
          {"compatibilityPorts", p.compatibility_ports.has_value()},
          {"engineDoorLmStudio", p.engine_door_lm_studio.has_value()},
          {"engineDoorOllama", p.engine_door_ollama.has_value()},
          {"engineServe", p.engine_serve.has_value()},
          {"engineExternalInference", p.engine_external_inference.has_value()},
          {"teach", p.teach.has_value()},
          {"appGatewayPort", p.app_gateway_port.has_value()},
          {"awayHubAccess", p.away_hub_access.has_value()},
          {"guestHubAccess", p.guest_hub_access.has_value()},
          {"diagnostics", p.diagnostics.has_value()},
          {"agentMessagingSend", p.agent_messaging_send.has_value()},
          {"agentMessagingInbound", p.agent_messaging_inbound.has_value()},
      });
    case Citizenship::Worker:
      return first({
          {"storageBudgetBytes", p.storage_budget_bytes.has_value()},
          {"agentAccess", p.agent_access.has_value()},
          {"nativeJobs", p.native_jobs.has_value()},
          {"appConnections", p.app_connections.has_value()},
          {"mesh", p.mesh.has_value()},
          {"awayHubAccess", p.away_hub_access.has_value()},
          {"guestHubAccess", p.guest_hub_access.has_value()},
          {"agentMessagingSend", p.agent_messaging_send.has_value()},
          {"agentMessagingInbound", p.agent_messaging_inbound.has_value()},
          {"appGatewayPort", p.app_gateway_port.has_value()},
          {"engineDoor", p.engine_door.has_value()},
          {"engineModels", p.engine_models.has_value()},
          {"compatibilityPorts", p.compatibility_ports.has_value()},
          {"engineDoorLmStudio", p.engine_door_lm_studio.has_value()},
          {"engineDoorOllama", p.engine_door_ollama.has_value()},
          {"engineServe", p.engine_serve.has_value()},
          {"engineExternalInference", p.engine_external_inference.has_value()},
          {"teach", p.teach.has_value()},
          {"diagnostics", p.diagnostics.has_value()},
      });
  }
  return std::nullopt;
}

struct NativeToolEntry {
  std::string name;
  std::string path;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<NativeToolEntry>("NativeToolEntry", UnknownKeys::Refuse,
                                   required("name", &NativeToolEntry::name),
                                   required("path", &NativeToolEntry::path));
  }
};

struct NativeToolsFile {
  std::vector<NativeToolEntry> tools;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<NativeToolsFile>("NativeToolsFile", UnknownKeys::Refuse,
                                   required("tools", &NativeToolsFile::tools));
  }
};

}  // namespace

std::string PolicyError::message() const {
  switch (fault) {
    case PolicyFault::PathNotAbsolute:
      return "the contribution policy path must be absolute";
    case PolicyFault::PathNotCanonical:
      return "the contribution policy path must be canonical";
    case PolicyFault::NotPrivateRegularFile:
      return "the contribution policy must be a bounded private regular file";
    case PolicyFault::ForeignOwner:
      return "the contribution policy must be owned by the running user or by root";
    case PolicyFault::ExceededBound:
      return "the contribution policy exceeded its bounded size";
    case PolicyFault::System:
      return kelvo_support::os_error_text(os_error);
    case PolicyFault::NotClosedRecord:
      return "the contribution policy is not a closed kelvo.contribution-policy/1 record";
    case PolicyFault::UnsupportedSchema:
      return "the contribution policy declares an unsupported schema version";
    case PolicyFault::IdleExceedsDay:
      return "the contribution policy idle threshold exceeds one day";
    case PolicyFault::BatteryFloorExceeds:
      return "the contribution policy battery floor exceeds one hundred percent";
    case PolicyFault::ShareCeilingExceeds:
      return "the contribution policy share ceiling " + std::string(key) +
             " exceeds one hundred percent";
    case PolicyFault::StorageBudgetExceeds:
      return "the contribution policy storage budget exceeds one pebibyte";
    case PolicyFault::ActiveHoursStart:
      return "the contribution policy active-hours start is not HH:MM";
    case PolicyFault::ActiveHoursEnd:
      return "the contribution policy active-hours end is not HH:MM";
    case PolicyFault::GuestNamesKey:
      return "guest-policy-names-" + std::string(key) +
             ": a guest membership's policy may not name it";
    case PolicyFault::WorkerNamesKey:
      return "worker-policy-names-" + std::string(key) +
             ": a worker membership's policy may not name it";
  }
  return {};
}

std::expected<bool, int> spelled_canonically(const std::filesystem::path& path) {
  const auto canonical = resolve(path.native());
  if (!canonical) return std::unexpected(canonical.error());
  return same_components(path.native(), *canonical);
}

std::expected<std::string, PolicyError> read_private_policy_bytes(const std::filesystem::path& path,
                                                                  uid_t running_user) {
  if (!path.is_absolute()) return fail(PolicyFault::PathNotAbsolute);
  const auto canonical = spelled_canonically(path);
  if (!canonical) return fail_os(canonical.error());
  if (!*canonical) return fail(PolicyFault::PathNotCanonical);

  // Opened once without blocking and without following a link, every check on the descriptor.
  // A policy the owner's writer renamed over after the open has no name left and is read whole
  // as the policy it was; a second name is refused.
  namespace file_access = kelvo_support::file_access;
  using file_access::FileError;
  // Owned by the running user, or by root who could replace it anyway.
  const uid_t owners[] = {running_user, 0};
  file_access::Status opened;
  auto bytes = file_access::read_file(
      path,
      {.max_bytes = kPolicyMaxBytes, .owners = owners, .private_mode = true, .one_link = true},
      &opened);
  // A size within the bound when opened and another when read: it grew or shrank meanwhile.
  const bool bounded_when_opened = opened.size >= 1 && opened.size <= kPolicyMaxBytes;
  if (!bytes) {
    switch (bytes.error().kind) {
      case FileError::TooLarge:
        if (bounded_when_opened) return fail(PolicyFault::ExceededBound);
        return fail(PolicyFault::NotPrivateRegularFile);
      case FileError::NotRegularFile:
      case FileError::SeveralLinks:
      case FileError::FileNotPrivate:
        return fail(PolicyFault::NotPrivateRegularFile);
      case FileError::ForeignOwner:
        return fail(PolicyFault::ForeignOwner);
      default:
        return fail_os(bytes.error().sys_errno != 0 ? bytes.error().sys_errno : EIO);
    }
  }
  if (bytes->empty()) {
    return fail(bounded_when_opened ? PolicyFault::ExceededBound
                                    : PolicyFault::NotPrivateRegularFile);
  }
  return std::move(*bytes);
}

std::expected<ContributionPolicy, PolicyError> parse_contribution_policy(std::string_view bytes) {
  auto parsed = json::read<ContributionPolicy>(bytes);
  if (!parsed) return fail(PolicyFault::NotClosedRecord);
  const ContributionPolicy& policy = *parsed;

  if (policy.schema_version != kPolicySchema) return fail(PolicyFault::UnsupportedSchema);
  if (policy.idle_seconds > kOneDaySeconds) return fail(PolicyFault::IdleExceedsDay);
  if (policy.min_battery_percent > 100) return fail(PolicyFault::BatteryFloorExceeds);
  if (policy.share_ceilings) {
    const ShareCeilings& c = *policy.share_ceilings;
    const std::pair<std::string_view, std::optional<std::uint8_t>> ceilings[] = {
        {"gpuPercent", c.gpu_percent},
        {"cpuPercent", c.cpu_percent},
        {"ramPercent", c.ram_percent},
        {"diskPercent", c.disk_percent},
    };
    for (const auto& [key, value] : ceilings) {
      if (value && *value > 100) return fail(PolicyFault::ShareCeilingExceeds, key);
    }
  }
  if (policy.storage_budget_bytes && *policy.storage_budget_bytes > kOnePebibyte) {
    return fail(PolicyFault::StorageBudgetExceeds);
  }
  if (policy.active_hours) {
    if (!minutes_of_day(policy.active_hours->start)) return fail(PolicyFault::ActiveHoursStart);
    if (!minutes_of_day(policy.active_hours->end)) return fail(PolicyFault::ActiveHoursEnd);
  }
  return std::move(*parsed);
}

std::expected<ContributionPolicy, PolicyError> parse_contribution_policy_for(
    std::string_view bytes, Citizenship citizenship) {
  auto policy = parse_contribution_policy(bytes);
  if (!policy) return policy;
  if (const auto key = first_named(*policy, citizenship)) {
    return fail(citizenship == Citizenship::Guest ? PolicyFault::GuestNamesKey
                                                  : PolicyFault::WorkerNamesKey,
                *key);
  }
  return policy;
}

PolicyReading load_current_policy(const std::filesystem::path& path, uid_t running_user) {
  const auto bytes = read_private_policy_bytes(path, running_user);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto policy = parse_contribution_policy(*bytes);
  if (!policy) return std::unexpected(policy.error().message());
  return std::move(*policy);
}

std::expected<void, std::string> app_connections_allowed(const PolicyReading& policy) {
  if (!policy) return std::unexpected(policy.error());
  if (policy->app_connections != true) return std::unexpected(std::string());
  return {};
}

std::expected<void, std::string> app_connections_allowed(const std::filesystem::path& path) {
  return app_connections_allowed(load_current_policy(path));
}

std::optional<std::uint16_t> minutes_of_day(std::string_view text) {
  if (text.size() != 5 || text.find(':') != 2) return std::nullopt;
  const auto two_digits = [](char tens, char ones) -> std::optional<int> {
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
    return (tens - '0') * 10 + (ones - '0');
  };
  const auto hour = two_digits(text[0], text[1]);
  const auto minute = two_digits(text[3], text[4]);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

std::string NativeToolsError::message() const {
  switch (fault) {
    case NativeToolsFault::NoParentDirectory:
      return "the contribution policy path has no parent directory";
    case NativeToolsFault::Unreadable:
      return "native-tools.json is unreadable: " + kelvo_support::os_error_text(os_error);
    case NativeToolsFault::NotRegularWithinBound:
      return "native-tools.json must be a regular file within its size bound";
    case NativeToolsFault::ForeignOwner:
      return "native-tools.json must be owned by the running user or by root";
    case NativeToolsFault::NotClosedRecord:
      return "native-tools.json is not a closed record";
    case NativeToolsFault::NonAbsolutePath:
      return "tool " + tool + " has a non-absolute path";
    case NativeToolsFault::CannotCanonicalize:
      return "tool " + tool +
             " path cannot be canonicalized: " + kelvo_support::os_error_text(os_error);
    case NativeToolsFault::NotCanonical:
      return "tool " + tool + " path must be canonical";
    case NativeToolsFault::DeclaredTwice:
      return "tool " + tool + " is declared twice";
  }
  return {};
}

std::expected<std::map<std::string, std::string>, NativeToolsError> load_native_tools(
    const std::filesystem::path& policy_path, uid_t running_user) {
  using Fault = NativeToolsFault;
  const auto failure = [](Fault fault, std::string tool = {}, int os_error = 0) {
    return std::unexpected(NativeToolsError{fault, std::move(tool), os_error});
  };
  if (!policy_path.has_relative_path() || !policy_path.has_parent_path()) {
    return failure(Fault::NoParentDirectory);
  }
  const std::filesystem::path file = policy_path.parent_path() / "native-tools.json";

  // A link to the file is followed, as the owner may keep the file elsewhere; the open still does
  // not block and every check is on the descriptor of what it reached, so a FIFO or a device,
  // named directly or through a link, is refused and never waited on.
  namespace file_access = kelvo_support::file_access;
  using file_access::FileError;
  const uid_t owners[] = {running_user, 0};
  const auto text = file_access::read_file(
      file,
      {.max_bytes = kNativeToolsMaxBytes, .links = file_access::Links::Follow, .owners = owners});
  if (!text) {
    switch (text.error().kind) {
      case FileError::NotRegularFile:
      case FileError::TooLarge:
        return failure(Fault::NotRegularWithinBound);
      case FileError::ForeignOwner:
        return failure(Fault::ForeignOwner);
      default:
        return failure(Fault::Unreadable, {},
                       text.error().sys_errno != 0 ? text.error().sys_errno : EIO);
    }
  }

  const auto declared = json::read<NativeToolsFile>(*text);
  if (!declared) return failure(Fault::NotClosedRecord);

  std::map<std::string, std::string> tools;
  for (const NativeToolEntry& entry : declared->tools) {
    if (!entry.path.starts_with('/')) return failure(Fault::NonAbsolutePath, entry.name);
    const auto canonical = resolve(entry.path);
    if (!canonical) return failure(Fault::CannotCanonicalize, entry.name, canonical.error());
    if (!same_components(entry.path, *canonical)) return failure(Fault::NotCanonical, entry.name);
    if (!tools.emplace(entry.name, entry.path).second) {
      return failure(Fault::DeclaredTwice, entry.name);
    }
  }
  return tools;
}

}  // namespace kelvo_agent::contribution
