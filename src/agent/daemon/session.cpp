// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/session.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/daemon/credential_upkeep.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/linux_state/credential_lifecycle_view.hpp"
#include "agent_core/client/client.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace json = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using credential_lifecycle::HubFailure;
using kelvo_agent_core::client::ClientError;
using kelvo_agent_core::client::ClientErrorKind;
using kelvo_support::Timestamp;

constexpr std::string_view kSessionExpiredRemedy =
    "decommission this device's local state, then join with a fresh join code; the hub answers "
    "an expired credential exactly as a revoked one";
constexpr std::uint64_t kReminderCycles = 40;
constexpr std::uint64_t kLongestRefusalBackoff = 120;
// 9999-12-31T23:59:59Z: a later retry time would have no RFC 3339 text.
constexpr std::int64_t kLastFormattable = 253402300799;
// A retry-after spanning millennia is held at the last instant that still has a text.
Timestamp later_by(const Timestamp& now, std::uint64_t seconds) {
  const auto room =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, kLastFormattable - now.unix_seconds()));
  const auto step = static_cast<std::int64_t>(std::min(seconds, room));
  return Timestamp::from_unix(now.unix_seconds() + step, now.nanos());
}

json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The link starts out "credential-expired" for a credential that had run out at start.
void note_expired_link(DaemonRuntime& runtime) {
  if (runtime.credential_expired &&
      runtime.hub_link.state == credential_lifecycle::LinkState::Starting) {
    runtime.hub_link.state = credential_lifecycle::LinkState::CredentialExpired;
  }
}

bool is_rejection(const ClientError& error, std::optional<std::uint16_t> status,
                  std::string_view code) {
  const auto* rejection = error.rejection();
  if (error.kind() != ClientErrorKind::Rejected || rejection == nullptr) return false;
  return (!status || rejection->status == *status) && rejection->code == code;
}

}  // namespace

SessionFailure session_failure_of(const ClientError& error) {
  SessionFailure failure;
  if (const auto* rejection = error.rejection();
      error.kind() == ClientErrorKind::Rejected && rejection != nullptr) {
    failure.link.kind = HubFailure::Kind::Refusal;
    failure.link.status = rejection->status;
    failure.link.code = rejection->code;
  } else if (const auto* limit = error.rate_limit();
             error.kind() == ClientErrorKind::RateLimited && limit != nullptr) {
    failure.link.kind = HubFailure::Kind::RateLimited;
    failure.retry_after_seconds = limit->retry_after_seconds;
  } else {
    failure.link.kind = HubFailure::Kind::Transport;
  }
  return failure;
}

std::optional<std::uint64_t> session_retry_delay(const SessionFailure& failure,
                                                 std::uint64_t cycle_seconds,
                                                 std::uint64_t previous_backoff_seconds) {
  switch (failure.link.kind) {
    case HubFailure::Kind::Transport:
      return std::nullopt;
    case HubFailure::Kind::RateLimited:
      if (failure.retry_after_seconds) {
        return std::max(*failure.retry_after_seconds, cycle_seconds);
      }
      break;
    case HubFailure::Kind::Refusal:
      break;
  }
  const std::uint64_t doubled =
      previous_backoff_seconds > std::numeric_limits<std::uint64_t>::max() / 2
          ? std::numeric_limits<std::uint64_t>::max()
          : previous_backoff_seconds * 2;
  const std::uint64_t ceiling = std::max(cycle_seconds, kLongestRefusalBackoff);
  return std::min(std::max(cycle_seconds, doubled), ceiling);
}

std::expected<void, CommandError> drop_session(DaemonRuntime& runtime) {
  auto dropped = std::exchange(runtime.session, std::nullopt);
  if (!dropped) return {};
  auto applied = runtime.machine.apply(
      kelvo_agent_core::state::AgentEvent{kelvo_agent_core::state::event::SessionLost{}});
  if (!applied) {
    return std::unexpected(CommandError::message(std::string(message(applied.error()))));
  }
  return {};
}

Task<std::expected<void, CommandError>> adopt_session(DaemonRuntime& runtime,
                                                      protocol::AgentSession session,
                                                      const Timestamp& now) {
  auto applied = runtime.machine.apply(kelvo_agent_core::state::AgentEvent{
      kelvo_agent_core::state::event::SessionOpened{session.session_id}});
  if (!applied) {
    co_return std::unexpected(CommandError::message(std::string(message(applied.error()))));
  }
  runtime.heartbeat_sequence = 0;
  runtime.version_refused = false;
  runtime.session_backoff_seconds = runtime.cycle_seconds;
  runtime.session_retry_at.reset();

  auto& link = runtime.hub_link;
  if (link.state != credential_lifecycle::LinkState::CredentialExpired) {
    link.state = credential_lifecycle::LinkState::Connected;
  }
  link.last_answered_at = now;
  link.last_accepted_at = now;
  link.last_session_opened_at = now;
  link.next_attempt_at.reset();
  link.consecutive_failures = 0;
  link.fallback_tried = false;

  const auto expires = credential_lifecycle::rfc3339(session.expires_at);
  if (!expires.is_string()) {
    co_return std::unexpected(
        CommandError::message("the session expiry cannot be written as an RFC 3339 date-time"));
  }
  // The status shows the link before the event tells of it, so a reader of the event sees both.
  const auto session_id = session.session_id.to_string();
  runtime.session = std::move(session);
  co_await publish_hub_view_on_pool(runtime, now);
  runtime.emit("session-opened", {{"sessionId", session_id}, {"expiresAt", expires}});
  attestation_session_opened(runtime, now);
  co_return std::expected<void, CommandError>{};
}

Task<bool> session_refused(DaemonRuntime& runtime, const SessionFailure& failure,
                           std::string message, const Timestamp& now) {
  const auto previous = runtime.session_backoff_seconds.value_or(runtime.cycle_seconds);
  const auto delay = session_retry_delay(failure, runtime.cycle_seconds, previous);
  if (delay) {
    runtime.session_retry_at = later_by(now, *delay);
    runtime.session_backoff_seconds = *delay;
  } else {
    runtime.session_retry_at.reset();
  }
  runtime.hub_link.failed(failure.link, message, now, runtime.session_retry_at);
  const bool refusal = failure.link.kind == HubFailure::Kind::Refusal;
  if (refusal && failure.link.code == "node_not_admitted") attestation_node_refused(runtime);

  co_await publish_hub_view_on_pool(runtime, now);
  json::value status = nullptr;
  if (refusal && failure.link.status) status = *failure.link.status;
  if (failure.link.kind == HubFailure::Kind::RateLimited) status = 429;
  runtime.emit("session-unavailable",
               {{"error", std::move(message)},
                {"versionRefused", runtime.version_refused},
                {"status", status},
                {"code", refusal ? optional_text(failure.link.code) : json::value(nullptr)},
                {"fallbackTried", runtime.hub_link.fallback_tried},
                {"nextAttemptAt", credential_lifecycle::rfc3339(runtime.session_retry_at)}});
  co_return false;
}

Task<std::expected<bool, CommandError>> ensure_session(DaemonRuntime& runtime,
                                                       const Timestamp& now) {
  note_expired_link(runtime);
  if (runtime.credential_expired) co_return false;
  if (runtime.session) {
    const auto left = kelvo_support::saturating_nanos_between(runtime.session->expires_at, now);
    if (left >= std::chrono::nanoseconds(std::chrono::seconds(kSessionMarginSeconds)).count()) {
      co_return true;
    }
    auto dropped = drop_session(runtime);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  }
  if (runtime.session_retry_at && now < *runtime.session_retry_at) co_return false;

  const auto credential = runtime.credential->get();
  auto opened = co_await runtime.hub->open_session(credential, build_info::kAgentVersion);
  // An opening the stop cut short is no refusal: nothing is recorded or reported.
  if (co_await cancelled()) co_return false;
  if (opened) {
    // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
    auto adopting = adopt_session(runtime, std::move(*opened), now);
    auto adopted = co_await std::move(adopting);
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    co_return true;
  }

  ClientError refusal = opened.error();
  if (is_rejection(refusal, 401, "device_authentication_failed")) {
    // The daemon's own finished rotation, or one made by hand beside it, comes first: the
    // alternate below is the one the daemon itself set aside, which a rotation has just retired
    // at the hub.
    auto choosing = credential_after_refusal(runtime, credential);
    auto retry = co_await std::move(choosing);
    if (retry) {
      auto retried =
          co_await runtime.hub->open_session(retry->credential, build_info::kAgentVersion);
      if (co_await cancelled()) co_return false;
      if (retried) {
        if (retry->custody) adopt_custody_credential(runtime, std::move(*retry->custody));
        auto adopting = adopt_session(runtime, std::move(*retried), now);
        auto adopted = co_await std::move(adopting);
        if (!adopted) co_return std::unexpected(std::move(adopted.error()));
        co_return true;
      }
      refusal = retried.error();
    }
  }
  auto failure = session_failure_of(refusal);
  auto text = refusal.message();
  runtime.version_refused = is_rejection(refusal, std::nullopt, "agent_version_not_supported");
  if (!runtime.hub_link.fallback_tried &&
      is_rejection(refusal, 401, "device_authentication_failed")) {
    auto candidate = co_await fallback_alternate(runtime, failure.link, now);
    if (candidate) {
      runtime.hub_link.fallback_tried = true;
      auto alternate = protocol::DeviceCredential::parse(candidate->credential);
      if (!alternate) {
        co_return std::unexpected(
            CommandError::message(std::string(protocol::message(alternate.error()))));
      }
      auto second = co_await runtime.hub->open_session(*alternate, build_info::kAgentVersion);
      if (co_await cancelled()) co_return false;
      if (second) {
        swap_to_alternate(runtime, *candidate, std::move(*alternate));
        auto adopting = adopt_session(runtime, std::move(*second), now);
        auto adopted = co_await std::move(adopting);
        if (!adopted) co_return std::unexpected(std::move(adopted.error()));
        co_return true;
      }
      failure = session_failure_of(second.error());
      text = second.error().message();
      runtime.version_refused =
          is_rejection(second.error(), std::nullopt, "agent_version_not_supported");
    }
  }
  auto refusing = session_refused(runtime, failure, std::move(text), now);
  co_return co_await std::move(refusing);
}

void publish_hub_view(DaemonRuntime& runtime, const Timestamp& now) {
  note_expired_link(runtime);
  if (runtime.credential_expired && runtime.cycle_count != 0 &&
      runtime.cycle_count % kReminderCycles == 0 &&
      runtime.expiry_reminded_cycle != runtime.cycle_count) {
    runtime.expiry_reminded_cycle = runtime.cycle_count;
    const auto expires = credential_lifecycle::rfc3339(runtime.credential_expires_at);
    runtime.emit("credential-expired",
                 {{"expiresAt", expires.is_string() ? expires : json::value("")},
                  {"remedy", kSessionExpiredRemedy}});
  }
  const auto url = runtime.environment("KELVO_CONTROL_PLANE_URL");
  const credential_lifecycle::CredentialClock clock{
      .expires_at = runtime.credential_expires_at,
      .assumed_lifetime = runtime.credential_lifetime,
      .last_rotation = runtime.rotation_outcome,
      .alternate_expires_at = runtime.alternate_expires_at,
      .alternate_retained = runtime.alternate_retained,
      .rotation_attempt_in_flight = !runtime.rotation_task.empty()};
  auto view = credential_lifecycle::hub_view(runtime.hub_link, url, clock, now);
  if (url) {
    auto asked = hub_request_url(*url, runtime.environment);
    if (asked != *url) view["askedUrl"] = std::move(asked);
  }
  if (runtime.control) {
    runtime.control->update(
        [&view](control::ControlSnapshot& snapshot) { snapshot.hub = std::move(view); });
  }
}

void publish_hub_view(DaemonRuntime& runtime) { publish_hub_view(runtime, Timestamp::now()); }

Task<void> publish_hub_view_on_pool(DaemonRuntime& runtime, const Timestamp& now) {
  // The view reads the personal pool file to tell the address the client asks.
  auto publishing = on_pool(runtime, [&runtime, &now] { publish_hub_view(runtime, now); });
  co_await std::move(publishing);
}

Task<void> publish_hub_view_on_pool(DaemonRuntime& runtime) {
  const auto now = Timestamp::now();
  auto publishing = publish_hub_view_on_pool(runtime, now);
  co_await std::move(publishing);
}

}  // namespace kelvo_agent::daemon
