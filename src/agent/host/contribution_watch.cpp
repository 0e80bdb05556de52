#include <array>

#include "agent/host/contribution.hpp"

namespace kelvo_agent::contribution {
namespace {

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

bool inside_window(std::uint16_t start, std::uint16_t end, std::uint16_t now) {
  if (start == end) return true;
  if (start < end) return start <= now && now < end;
  return now >= start || now < end;
}

}  // namespace

PolicyFingerprint policy_fingerprint(const kelvo_support::file_access::Status& status) {
  return PolicyFingerprint{
      .modified_seconds = non_negative(status.modified_seconds),
      .modified_nanoseconds = status.modified_nanoseconds,
      .changed_seconds = non_negative(status.changed_seconds),
      .changed_nanoseconds = status.changed_nanoseconds,
      .size = status.size,
      .device = status.identity.device,
      .inode = status.identity.inode,
      // The kind of file never changes while its device and inode stay the same.
      .mode = status.mode,
      .owner = status.owner,
  };
}

std::string_view status_word(PolicyStatus status) {
  switch (status) {
    case PolicyStatus::Loaded:
      return "loaded";
    case PolicyStatus::Missing:
      return "missing";
    case PolicyStatus::Invalid:
      return "invalid";
  }
  return {};
}

PolicyWatch::PolicyWatch(Citizenship citizenship, uid_t running_user)
    : citizenship_(citizenship), running_user_(running_user) {}

bool PolicyWatch::refresh(const std::filesystem::path& path) {
  // Only an absent file is missing: a link, a FIFO or a directory at the path is a policy that
  // breaks the private-file rules, refused below like any other.
  const auto status = kelvo_support::file_access::status(path);
  if (!status) {
    if (!fingerprint_) return false;
    fingerprint_.reset();
    refusal_.reset();
    const bool was_missing = state_.status == PolicyStatus::Missing;
    state_ = PolicyState{};
    return !was_missing;
  }
  const PolicyFingerprint seen = policy_fingerprint(*status);
  if (fingerprint_ == seen) return false;

  // Stored before the read, so a file that fails the rules is not read again until it changes.
  fingerprint_ = seen;
  PolicyState next{PolicyStatus::Invalid, std::nullopt};
  const auto bytes = read_private_policy_bytes(path, running_user_);
  auto policy = bytes
                    ? parse_contribution_policy_for(*bytes, citizenship_)
                    : std::expected<ContributionPolicy, PolicyError>(std::unexpect, bytes.error());
  if (policy) {
    next = PolicyState{PolicyStatus::Loaded, std::move(*policy)};
    refusal_.reset();
  } else {
    refusal_ = path.string() + ": " + policy.error().message();
  }
  const bool changed = next != state_;
  state_ = std::move(next);
  return changed;
}

std::optional<std::string_view> eligibility_rule_label(Eligibility rule) {
  static constexpr std::array<std::string_view, 11> kLabels = {
      "policy-disabled", "local-time-unknown", "outside-active-hours", "idle-unknown",
      "not-idle",        "power-unknown",      "on-battery",           "battery-unknown",
      "battery-low",     "thermal-unknown",    "thermal-throttled",
  };
  const auto index = static_cast<std::size_t>(rule);
  if (index >= kLabels.size()) return std::nullopt;
  return kLabels[index];
}

Eligibility evaluate_eligibility(const ContributionPolicy& policy, const HostReadings& readings,
                                 std::optional<std::uint16_t> local_minutes) {
  if (!policy.enabled) return Eligibility::PolicyDisabled;
  if (policy.active_hours) {
    if (!local_minutes) return Eligibility::LocalTimeUnknown;
    const auto start = minutes_of_day(policy.active_hours->start);
    const auto end = minutes_of_day(policy.active_hours->end);
    if (!start || !end || !inside_window(*start, *end, *local_minutes)) {
      return Eligibility::OutsideActiveHours;
    }
  }
  if (policy.idle_seconds > 0) {
    if (!readings.idle_seconds) return Eligibility::IdleUnknown;
    if (*readings.idle_seconds < policy.idle_seconds) return Eligibility::NotIdle;
  }
  const hardware::PowerReading& power = readings.power;
  if (policy.only_on_ac) {
    if (!power.on_ac_power) return Eligibility::PowerUnknown;
    if (!*power.on_ac_power) return Eligibility::OnBattery;
  }
  if (policy.min_battery_percent > 0 && power.battery_present != false) {
    if (!power.battery_present || !power.battery_percent) return Eligibility::BatteryUnknown;
    if (*power.battery_percent < policy.min_battery_percent) return Eligibility::BatteryLow;
  }
  if (!readings.thermal_nominal) return Eligibility::ThermalUnknown;
  if (!*readings.thermal_nominal) return Eligibility::ThermalThrottled;
  return Eligibility::Eligible;
}

std::optional<std::string_view> eligibility_label(const PolicyState& state,
                                                  const HostReadings& readings,
                                                  const LocalTimeProbe& local_time) {
  switch (state.status) {
    case PolicyStatus::Missing:
      return "policy-missing";
    case PolicyStatus::Invalid:
      return "policy-invalid";
    case PolicyStatus::Loaded:
      break;
  }
  if (!state.policy) return "policy-invalid";
  std::optional<std::uint16_t> minutes;
  if (state.policy->active_hours && local_time) {
    if (const auto label = local_time()) minutes = minutes_of_day(*label);
  }
  return eligibility_rule_label(evaluate_eligibility(*state.policy, readings, minutes));
}

}  // namespace kelvo_agent::contribution
