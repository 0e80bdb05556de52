#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/membership.hpp"
#include "agent/host/hardware.hpp"
#include "support/file_access.hpp"
#include "support/json_record.hpp"

// The owner's contribution policy: its file, its record and the rules that hold the machine back.
namespace kelvo_agent::contribution {

namespace json = kelvo_support::json;
using kelvo_agent::Citizenship;

inline constexpr std::string_view kPolicySchema = "kelvo.contribution-policy/1";
inline constexpr std::size_t kPolicyMaxBytes = 16384;

enum class UpdateMode { Off, Notify, Auto };
constexpr auto json_words(UpdateMode) {
  return std::array{json::Word<UpdateMode>{"off", UpdateMode::Off},
                    json::Word<UpdateMode>{"notify", UpdateMode::Notify},
                    json::Word<UpdateMode>{"auto", UpdateMode::Auto}};
}

enum class DiagnosticsMode { Off, Ask };
constexpr auto json_words(DiagnosticsMode) {
  return std::array{json::Word<DiagnosticsMode>{"off", DiagnosticsMode::Off},
                    json::Word<DiagnosticsMode>{"ask", DiagnosticsMode::Ask}};
}

enum class AgentInboundRail { Off, MyDevices };
constexpr auto json_words(AgentInboundRail) {
  return std::array{json::Word<AgentInboundRail>{"off", AgentInboundRail::Off},
                    json::Word<AgentInboundRail>{"my-devices", AgentInboundRail::MyDevices}};
}

// Times exactly as read; a parsed record holds only "HH:MM" texts.
struct ActiveHours {
  std::string start;
  std::string end;

  friend bool operator==(const ActiveHours&, const ActiveHours&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ActiveHours>("ActiveHours", UnknownKeys::Refuse,
                               required("start", &ActiveHours::start),
                               required("end", &ActiveHours::end));
  }
};

// A ceiling that is not set counts as 100 percent.
struct ShareCeilings {
  std::optional<std::uint8_t> gpu_percent;
  std::optional<std::uint8_t> cpu_percent;
  std::optional<std::uint8_t> ram_percent;
  std::optional<std::uint8_t> disk_percent;

  friend bool operator==(const ShareCeilings&, const ShareCeilings&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ShareCeilings>(
        "ShareCeilings", UnknownKeys::Refuse,
        optional("gpuPercent", &ShareCeilings::gpu_percent, WhenNone::Omit),
        optional("cpuPercent", &ShareCeilings::cpu_percent, WhenNone::Omit),
        optional("ramPercent", &ShareCeilings::ram_percent, WhenNone::Omit),
        optional("diskPercent", &ShareCeilings::disk_percent, WhenNone::Omit));
  }
};

// "Not set" stays distinct from every explicit value, also from one equal to the default.
struct ContributionPolicy {
  std::string schema_version;
  bool enabled = false;
  std::uint64_t idle_seconds = 0;
  bool only_on_ac = false;
  std::uint8_t min_battery_percent = 0;
  std::optional<ActiveHours> active_hours;
  std::optional<std::uint64_t> storage_budget_bytes;
  std::optional<bool> agent_access;
  std::optional<bool> native_jobs;
  std::optional<bool> app_connections;
  std::optional<bool> mesh;
  std::optional<bool> away_hub_access;
  std::optional<bool> guest_hub_access;
  std::optional<bool> engine_door;
  std::optional<bool> engine_models;
  std::optional<bool> compatibility_ports;
  std::optional<bool> engine_door_lm_studio;
  std::optional<bool> engine_serve;
  std::optional<bool> engine_external_inference;
  std::optional<bool> engine_door_ollama;
  std::optional<bool> teach;
  std::optional<std::uint16_t> app_gateway_port;
  std::optional<UpdateMode> updates;
  std::optional<bool> agent_messaging_send;
  std::optional<AgentInboundRail> agent_messaging_inbound;
  std::optional<DiagnosticsMode> diagnostics;
  std::optional<ShareCeilings> share_ceilings;

  // Switches count as off when not set, except the two engine-door faces.
  bool engine_door_lm_studio_on() const { return engine_door_lm_studio.value_or(true); }
  bool engine_door_ollama_on() const { return engine_door_ollama.value_or(true); }

  friend bool operator==(const ContributionPolicy&, const ContributionPolicy&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using P = ContributionPolicy;
    constexpr auto omit = WhenNone::Omit;
    return record<P>(
        "ContributionPolicy", UnknownKeys::Refuse, required("schemaVersion", &P::schema_version),
        required("enabled", &P::enabled), required("idleSeconds", &P::idle_seconds),
        required("onlyOnAc", &P::only_on_ac),
        required("minBatteryPercent", &P::min_battery_percent),
        optional("activeHours", &P::active_hours, omit),
        optional("storageBudgetBytes", &P::storage_budget_bytes, omit),
        optional("agentAccess", &P::agent_access, omit),
        optional("nativeJobs", &P::native_jobs, omit),
        optional("appConnections", &P::app_connections, omit), optional("mesh", &P::mesh, omit),
        optional("awayHubAccess", &P::away_hub_access, omit),
        optional("guestHubAccess", &P::guest_hub_access, omit),
        optional("engineDoor", &P::engine_door, omit),
        optional("engineModels", &P::engine_models, omit),
        optional("compatibilityPorts", &P::compatibility_ports, omit),
        optional("engineDoorLmStudio", &P::engine_door_lm_studio, omit),
        optional("engineServe", &P::engine_serve, omit),
        optional("engineExternalInference", &P::engine_external_inference, omit),
        optional("engineDoorOllama", &P::engine_door_ollama, omit),
        optional("teach", &P::teach, omit), optional("appGatewayPort", &P::app_gateway_port, omit),
        optional("updates", &P::updates, omit),
        optional("agentMessagingSend", &P::agent_messaging_send, omit),
        optional("agentMessagingInbound", &P::agent_messaging_inbound, omit),
        optional("diagnostics", &P::diagnostics, omit),
        optional("shareCeilings", &P::share_ceilings, omit));
  }
};

enum class PolicyFault {
  PathNotAbsolute,
  PathNotCanonical,
  NotPrivateRegularFile,
  ForeignOwner,
  ExceededBound,
  System,
  NotClosedRecord,
  UnsupportedSchema,
  IdleExceedsDay,
  BatteryFloorExceeds,
  ShareCeilingExceeds,
  StorageBudgetExceeds,
  ActiveHoursStart,
  ActiveHoursEnd,
  GuestNamesKey,
  WorkerNamesKey,
};

// One failure of reading or checking the policy. `os_error` belongs to System, `key` to the
// ceiling and citizenship faults.
struct PolicyError {
  PolicyFault fault;
  int os_error = 0;
  std::string_view key;

  std::string message() const;
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

// Whether `path` spells its resolved form component for component (repeated separators and "."
// aside); the errno when it cannot be resolved.
std::expected<bool, int> spelled_canonically(const std::filesystem::path& path);

// The file's bytes under the private-file rules. The file must also be owned by `running_user`
// or by root: it switches contribution and the machine doors on.
std::expected<std::string, PolicyError> read_private_policy_bytes(const std::filesystem::path& path,
                                                                  uid_t running_user = geteuid());

std::expected<ContributionPolicy, PolicyError> parse_contribution_policy(std::string_view bytes);

// The parse followed by the keys that a guest or a worker may not name.
std::expected<ContributionPolicy, PolicyError> parse_contribution_policy_for(
    std::string_view bytes, Citizenship citizenship);

// The record read with no citizenship rule, or why it could not be read.
using PolicyReading = std::expected<ContributionPolicy, std::string>;

// What every on-demand reader uses: read and parse afresh, no citizenship rule, no cache.
PolicyReading load_current_policy(const std::filesystem::path& path,
                                  uid_t running_user = geteuid());

// Whether the owner lets local apps connect. The error is why the policy could not be read, or
// empty when it was read and the switch is off.
std::expected<void, std::string> app_connections_allowed(const PolicyReading& policy);
// The same, read afresh.
std::expected<void, std::string> app_connections_allowed(const std::filesystem::path& path);

// Minutes since midnight of an exact "HH:MM" text.
std::optional<std::uint16_t> minutes_of_day(std::string_view text);

// ---- policy watch ----------------------------------------------------------------------------

enum class PolicyStatus { Loaded, Missing, Invalid };
std::string_view status_word(PolicyStatus status);

struct PolicyState {
  PolicyStatus status = PolicyStatus::Missing;
  std::optional<ContributionPolicy> policy;  // set exactly when loaded

  friend bool operator==(const PolicyState&, const PolicyState&) = default;
};

// Metadata of the path itself (not following a final link) that decides whether to read again.
struct PolicyFingerprint {
  std::uint64_t modified_seconds = 0;
  std::uint64_t modified_nanoseconds = 0;
  std::uint64_t changed_seconds = 0;
  std::uint64_t changed_nanoseconds = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;

  friend bool operator==(const PolicyFingerprint&, const PolicyFingerprint&) = default;
};

PolicyFingerprint policy_fingerprint(const kelvo_support::file_access::Status& status);

class PolicyWatch {
 public:
  explicit PolicyWatch(Citizenship citizenship, uid_t running_user = geteuid());

  // True when the state changed in kind, or stayed loaded with a different record. Costs one
  // lstat when the file's metadata is unchanged.
  bool refresh(const std::filesystem::path& path);

  const PolicyState& state() const { return state_; }
  Citizenship citizenship() const { return citizenship_; }
  // Why the file was refused, when the state is invalid.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::optional<PolicyFingerprint> fingerprint_;
  PolicyState state_;
  std::optional<std::string> refusal_;
  Citizenship citizenship_;
  uid_t running_user_;
};

// ---- eligibility -----------------------------------------------------------------------------

struct HostReadings {
  std::optional<std::uint64_t> idle_seconds;
  hardware::PowerReading power;
  std::optional<bool> thermal_nominal;
};

// The first rule that keeps the machine back, in rule order; Eligible when none does.
enum class Eligibility : std::uint8_t {
  PolicyDisabled = 0,
  LocalTimeUnknown = 1,
  OutsideActiveHours = 2,
  IdleUnknown = 3,
  NotIdle = 4,
  PowerUnknown = 5,
  OnBattery = 6,
  BatteryUnknown = 7,
  BatteryLow = 8,
  ThermalUnknown = 9,
  ThermalThrottled = 10,
  Eligible = 11,
};

std::optional<std::string_view> eligibility_rule_label(Eligibility rule);

Eligibility evaluate_eligibility(const ContributionPolicy& policy, const HostReadings& readings,
                                 std::optional<std::uint16_t> local_minutes);

// Yields the local time as the date program prints it ("HH:MM"), or nothing.
using LocalTimeProbe = std::function<std::optional<std::string>()>;

// "policy-missing", "policy-invalid" or the rule's label; asks for the time only when the policy
// sets active hours.
std::optional<std::string_view> eligibility_label(const PolicyState& state,
                                                  const HostReadings& readings,
                                                  const LocalTimeProbe& local_time);

// ---- native tools ----------------------------------------------------------------------------

enum class NativeToolsFault {
  NoParentDirectory,
  Unreadable,
  NotRegularWithinBound,
  ForeignOwner,
  NotClosedRecord,
  NonAbsolutePath,
  CannotCanonicalize,
  NotCanonical,
  DeclaredTwice,
};

struct NativeToolsError {
  NativeToolsFault fault;
  std::string tool;  // the entry's name, for the per-tool faults
  int os_error = 0;

  std::string message() const;
  friend bool operator==(const NativeToolsError&, const NativeToolsError&) = default;
};

// Tool name to canonical program path, ordered by name. "native-tools.json" beside the policy
// file, a link to it followed; what it reaches must be a regular file within 16 KiB, owned by
// `running_user` or by root, since it picks what native jobs execute.
std::expected<std::map<std::string, std::string>, NativeToolsError> load_native_tools(
    const std::filesystem::path& policy_path, uid_t running_user = geteuid());

}  // namespace kelvo_agent::contribution
