#include "agent/linux_state/credential_lifecycle.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <limits>

#include "agent/linux_state/credential_lifecycle_view.hpp"
#include "agent/linux_state/linux_state.hpp"

namespace kelvo_agent::credential_lifecycle {
namespace {

// Times outside the four-digit years have no RFC 3339 text.
constexpr std::int64_t kFirstFormattable = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastFormattable = 253402300799;   // 9999-12-31T23:59:59Z
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::optional<std::string> format(const Timestamp& time) {
  const auto local = time.unix_seconds() + time.offset_minutes() * 60;
  if (local < kFirstFormattable || local > kLastFormattable) return std::nullopt;
  return time.to_rfc3339();
}

// a - b in nanoseconds, saturating at the ends of the range.
std::int64_t nanos_between(const Timestamp& a, const Timestamp& b) {
  const auto seconds = a.unix_seconds() - b.unix_seconds();
  const auto nanos = static_cast<std::int64_t>(a.nanos()) - static_cast<std::int64_t>(b.nanos());
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > kMax / kNanosPerSecond - 1) return kMax;
  if (seconds < -(kMax / kNanosPerSecond - 1)) return -kMax;
  return seconds * kNanosPerSecond + nanos;
}

Timestamp minus_nanos(const Timestamp& t, std::int64_t nanos) {
  auto total_nanos = static_cast<std::int64_t>(t.nanos()) - nanos % kNanosPerSecond;
  auto seconds = t.unix_seconds() - nanos / kNanosPerSecond;
  if (total_nanos < 0) {
    total_nanos += kNanosPerSecond;
    seconds -= 1;
  } else if (total_nanos >= kNanosPerSecond) {
    total_nanos -= kNanosPerSecond;
    seconds += 1;
  }
  return Timestamp::from_unix(seconds, static_cast<std::uint32_t>(total_nanos), t.offset_minutes());
}

constexpr std::array<std::string_view, 16> kLinkStateNames{
    "starting",           "connected",       "unreachable",        "refused",
    "credential-expired", "policy-disabled", "local-time-unknown", "outside-active-hours",
    "idle-unknown",       "not-idle",        "power-unknown",      "on-battery",
    "battery-unknown",    "battery-low",     "thermal-unknown",    "thermal-throttled"};

}  // namespace

AlternateCredential AlternateCredential::make(const Uuid& node_id, std::string credential,
                                              std::string credential_expires_at,
                                              const Timestamp& retained) {
  AlternateCredential out;
  out.node_id = node_id;
  out.credential = std::move(credential);
  out.credential_expires_at = std::move(credential_expires_at);
  out.retained_at = format(retained).value_or("");
  return out;
}

std::optional<Timestamp> AlternateCredential::expires_at() const {
  return Timestamp::parse_rfc3339(credential_expires_at);
}

std::expected<bool, linux_state::CustodyError> delete_alternate(
    const std::filesystem::path& state_path) {
  return linux_state::set_alternate_with(state_path, std::nullopt);
}

std::expected<bool, linux_state::CustodyError> delete_alternate(
    const std::filesystem::path& state_path, const linux_state::CustodyContext& context) {
  return linux_state::set_alternate_with(state_path, std::nullopt, context);
}

std::optional<AlternateCredential> fallback_candidate(
    const HubFailure& failure, const std::optional<AlternateCredential>& alternate,
    const Timestamp& now, bool already_tried) {
  if (already_tried || failure.kind != HubFailure::Kind::Refusal || !failure.code) {
    return std::nullopt;
  }
  if (failure.status != 401 || *failure.code != "device_authentication_failed" || !alternate) {
    return std::nullopt;
  }
  const auto expiry = alternate->expires_at();
  if (!expiry || !(*expiry > now)) return std::nullopt;
  return alternate;
}

std::string_view link_state_name(LinkState state) {
  return kLinkStateNames.at(static_cast<std::size_t>(state));
}

void HubLink::failed(const HubFailure& failure, std::string message, const Timestamp& at,
                     std::optional<Timestamp> next_attempt) {
  if (consecutive_failures != std::numeric_limits<std::uint64_t>::max()) ++consecutive_failures;
  next_attempt_at = next_attempt;
  LinkFailure record;
  record.error = std::move(message);
  record.at = at;
  record.fallback_tried = fallback_tried;
  const bool sticky = state == LinkState::CredentialExpired;
  if (failure.kind == HubFailure::Kind::Transport) {
    if (!sticky) state = LinkState::Unreachable;
    record.kind = "transport";
  } else {
    last_answered_at = at;
    if (!sticky) state = LinkState::Refused;
    record.kind = "refusal";
    if (failure.kind == HubFailure::Kind::RateLimited) {
      record.status = 429;
    } else {
      record.status = failure.status;
      record.code = failure.code;
    }
  }
  last_failure = std::move(record);
}

boost::json::value rfc3339(const std::optional<Timestamp>& time) {
  if (!time) return nullptr;
  auto text = format(*time);
  if (!text) return nullptr;
  return boost::json::string(*text);
}

boost::json::object hub_view(const HubLink& link, const std::optional<std::string>& hub_url,
                             const CredentialClock& clock, const Timestamp& now) {
  const std::int64_t lifetime = clock.assumed_lifetime.count();
  const std::int64_t half_life = lifetime / 2;
  const std::int64_t left = nanos_between(clock.expires_at, now);
  const std::int64_t remaining_seconds = std::max<std::int64_t>(0, left / kNanosPerSecond);

  boost::json::object credential;
  credential["alternateExpiresAt"] = rfc3339(clock.alternate_expires_at);
  credential["alternateRetained"] = clock.alternate_retained
                                        ? boost::json::value(*clock.alternate_retained)
                                        : boost::json::value(nullptr);
  credential["assumedLifetimeSeconds"] = lifetime / kNanosPerSecond;
  credential["expiresAt"] = rfc3339(clock.expires_at);
  if (clock.last_rotation) {
    boost::json::object rotation;
    rotation["at"] = rfc3339(clock.last_rotation->at);
    rotation["outcome"] = clock.last_rotation->outcome;
    credential["lastRotation"] = std::move(rotation);
  } else {
    credential["lastRotation"] = nullptr;
  }
  credential["remainingSeconds"] = remaining_seconds;
  credential["rotationAttemptInFlight"] = clock.rotation_attempt_in_flight;
  credential["rotationDue"] = left <= half_life;
  credential["rotationDueAt"] = rfc3339(minus_nanos(clock.expires_at, half_life));
  credential["rotationRule"] =
      "half-life: due when no more than half the credential's life remains";

  boost::json::object view;
  view["consecutiveFailures"] = link.consecutive_failures;
  view["credential"] = std::move(credential);
  view["lastAcceptedAt"] = rfc3339(link.last_accepted_at);
  view["lastAnsweredAt"] = rfc3339(link.last_answered_at);
  if (link.last_failure) {
    const auto& f = *link.last_failure;
    boost::json::object failure;
    failure["at"] = rfc3339(f.at);
    failure["code"] = f.code ? boost::json::value(*f.code) : boost::json::value(nullptr);
    failure["error"] = f.error;
    failure["fallbackTried"] = f.fallback_tried;
    failure["kind"] = f.kind;
    failure["status"] = f.status ? boost::json::value(*f.status) : boost::json::value(nullptr);
    view["lastFailure"] = std::move(failure);
  } else {
    view["lastFailure"] = nullptr;
  }
  view["lastSessionOpenedAt"] = rfc3339(link.last_session_opened_at);
  view["nextAttemptAt"] = rfc3339(link.next_attempt_at);
  view["state"] = link_state_name(link.state);
  view["url"] = hub_url ? boost::json::value(*hub_url) : boost::json::value(nullptr);
  return view;
}

}  // namespace kelvo_agent::credential_lifecycle
