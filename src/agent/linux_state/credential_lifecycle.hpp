#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/linux_state/linux_state_error.hpp"

namespace kelvo_agent::linux_state {
struct CustodyContext;
}  // namespace kelvo_agent::linux_state
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

// The retained alternate credential, the daemon's account of its hub link, and the hub view.
namespace kelvo_agent::credential_lifecycle {

using kelvo_support::Timestamp;
using kelvo_support::Uuid;

inline constexpr std::string_view kAlternateTag = "kelvo.agent-alternate-credential/1";

struct AlternateCredential {
  std::string schema_version{kAlternateTag};
  Uuid node_id;
  std::string credential;
  std::string credential_expires_at;
  std::string retained_at;

  friend bool operator==(const AlternateCredential&, const AlternateCredential&) = default;

  // `retainedAt` is left empty when the time cannot be formatted.
  static AlternateCredential make(const Uuid& node_id, std::string credential,
                                  std::string credential_expires_at, const Timestamp& retained);

  std::optional<Timestamp> expires_at() const;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    // A stored record may hold the array form.
    return with_array_form(record<AlternateCredential>(
        "AlternateCredential", UnknownKeys::Refuse,
        required("schemaVersion", &AlternateCredential::schema_version),
        required("nodeId", &AlternateCredential::node_id),
        required("credential", &AlternateCredential::credential),
        required("credentialExpiresAt", &AlternateCredential::credential_expires_at),
        required("retainedAt", &AlternateCredential::retained_at)));
  }
};

// Clears the stored alternate; answers whether one was held.
std::expected<bool, linux_state::CustodyError> delete_alternate(
    const std::filesystem::path& state_path);
std::expected<bool, linux_state::CustodyError> delete_alternate(
    const std::filesystem::path& state_path, const linux_state::CustodyContext& context);

// A failed hub exchange, reduced to what the link and the fallback rule need.
struct HubFailure {
  enum class Kind : std::uint8_t { Refusal, RateLimited, Transport };
  Kind kind = Kind::Transport;
  std::optional<std::uint16_t> status;  // refusals only
  std::optional<std::string> code;      // refusals only
};

// The alternate when the hub refused the active credential as unauthenticated and the
// alternate has not expired; none otherwise.
std::optional<AlternateCredential> fallback_candidate(
    const HubFailure& failure, const std::optional<AlternateCredential>& alternate,
    const Timestamp& now, bool already_tried);

enum class LinkState : std::uint8_t {
  Starting,
  Connected,
  Unreachable,
  Refused,
  CredentialExpired,
  PolicyDisabled,
  LocalTimeUnknown,
  OutsideActiveHours,
  IdleUnknown,
  NotIdle,
  PowerUnknown,
  OnBattery,
  BatteryUnknown,
  BatteryLow,
  ThermalUnknown,
  ThermalThrottled,
};

std::string_view link_state_name(LinkState state);

struct LinkFailure {
  std::string error;
  std::optional<std::string> code;
  Timestamp at;
  std::string kind;  // "refusal" or "transport"
  std::optional<std::uint16_t> status;
  bool fallback_tried = false;
};

struct HubLink {
  std::optional<LinkFailure> last_failure;
  std::optional<Timestamp> last_answered_at;
  std::optional<Timestamp> last_accepted_at;
  std::optional<Timestamp> last_session_opened_at;
  std::optional<Timestamp> next_attempt_at;
  std::uint64_t consecutive_failures = 0;
  bool fallback_tried = false;
  LinkState state = LinkState::Starting;

  void failed(const HubFailure& failure, std::string message, const Timestamp& at,
              std::optional<Timestamp> next_attempt);
};

struct LastRotation {
  Timestamp at;
  std::string outcome;
};

struct CredentialClock {
  Timestamp expires_at;
  std::chrono::nanoseconds assumed_lifetime{0};
  std::optional<LastRotation> last_rotation;
  std::optional<Timestamp> alternate_expires_at;
  std::optional<bool> alternate_retained;  // none when unknown
  bool rotation_attempt_in_flight = false;
};

}  // namespace kelvo_agent::credential_lifecycle
