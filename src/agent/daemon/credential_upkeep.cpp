// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/credential_upkeep.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "agent/base/cli_environment.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/daemon/session.hpp"
#include "agent/identity/identity_handoff.hpp"
#include "agent/linux_state/credential_lifecycle_view.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using credential_lifecycle::AlternateCredential;
using kelvo_support::Timestamp;

constexpr std::int64_t kRetryGapSeconds = 300;
constexpr std::string_view kBasis = "half-life";

using Loaded = std::expected<std::optional<AlternateCredential>, linux_state::CustodyError>;
using RotationResult = std::expected<credential_rotation::RotationOutcome, std::string>;
using SwapResult = std::expected<identity::IdentityRecord, std::string>;

// a - b, saturating; both are far from the ends of the range in practice.
std::chrono::nanoseconds between(const Timestamp& a, const Timestamp& b) {
  return std::chrono::nanoseconds(kelvo_support::saturating_nanos_between(a, b));
}

json::value text_or_empty(const Timestamp& time) {
  auto text = credential_lifecycle::rfc3339(time);
  return text.is_string() ? text : json::value("");
}

// The pool the upkeep jobs run on; a runtime built without one (as in tests) gets one here.
asio::any_io_executor upkeep_executor(DaemonRuntime& runtime) {
  if (!runtime.blocking) runtime.blocking = std::make_shared<asio::thread_pool>(2);
  return runtime.blocking->get_executor();
}

Task<SwapResult> swap_job(std::filesystem::path state_path, AlternateCredential alternate) {
  auto swapped = linux_state::swap(state_path, alternate);
  kelvo_support::wipe_string(alternate.credential);
  if (!swapped) co_return std::unexpected(std::string(linux_state::message(swapped.error())));
  co_return std::move(*swapped);
}

// The job builds a client of its own: it runs on another thread beside the loop's calls. It is
// raced with the stop, so a stalled hub never holds the daemon's end; a rotation cut short
// between its steps is finished by the next start, as after a crash.
Task<RotationResult> rotation_job(kelvo_support::environment::EnvLookup environment,
                                  std::filesystem::path state_path, EventSink events,
                                  std::shared_ptr<kelvo_agent::StopSignal> stop) {
  auto client = client_from_environment(environment);
  if (!client) co_return std::unexpected(client.error().display());
  credential_rotation::RotationContext context;
  context.emit = std::move(events);
  RotationResult rotated = std::unexpected(std::string("the rotation was not made"));
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto rotation = keep_result(
      credential_rotation::rotate_credential_with(std::move(state_path), *client, context),
      rotated);
  auto raced = until_stopped(std::move(rotation), *stop);
  if (!co_await std::move(raced)) {
    co_return std::unexpected(std::string("the daemon stopped first"));
  }
  co_return rotated;
}

void rotation_deferred(DaemonRuntime& runtime, const Timestamp& at, std::string_view outcome,
                       std::string_view error) {
  runtime.rotation_outcome = credential_lifecycle::LastRotation{at, std::string(outcome)};
  runtime.emit("credential-rotation-deferred",
               {{"error", error}, {"retryAfterSeconds", kRetryGapSeconds}});
}

Task<void> collect_rotation(DaemonRuntime& runtime) {
  auto finished = runtime.rotation_task.take();
  if (!finished) co_return;
  const auto completed = Timestamp::now();
  const auto old_expiry = runtime.credential_expires_at;
  if (!*finished) {
    rotation_deferred(runtime, completed, "deferred", finished->error().text);
  } else if (!**finished) {
    rotation_deferred(runtime, completed, "deferred", (*finished)->error());
  } else {
    auto& outcome = ***finished;
    auto adopted = adopt_identity(runtime, outcome.committed);
    if (!adopted) {
      rotation_deferred(runtime, completed, "adopt-failed", adopted.error());
    } else {
      const auto life = between(runtime.credential_expires_at, completed);
      runtime.credential_lifetime =
          life > std::chrono::seconds(1) ? life : std::chrono::nanoseconds(std::chrono::seconds(1));
      runtime.rotation_outcome = credential_lifecycle::LastRotation{completed, "rotated"};
      if (outcome.alternate_retained) {
        runtime.alternate_retained = true;
        runtime.alternate_expires_at = old_expiry;
      }
      runtime.emit("credential-rotated",
                   {{"credentialExpiresAt", outcome.committed.credential_expires_at},
                    {"alternateRetained", outcome.alternate_retained},
                    {"alreadyActivated", outcome.already_activated},
                    {"basis", kBasis},
                    {"credentialPrinted", false}});
    }
    identity::wipe_credentials(outcome.committed);
  }
  co_await publish_hub_view_on_pool(runtime, completed);
}

void collect_swap(DaemonRuntime& runtime) {
  auto finished = runtime.swap_task.take();
  if (!finished) return;
  if (!*finished) {
    runtime.emit("credential-swap-not-persisted", {{"error", finished->error().text}});
    return;
  }
  if (!**finished) {
    runtime.emit("credential-swap-not-persisted", {{"error", (*finished)->error()}});
    return;
  }
  auto& record = ***finished;
  auto adopted = adopt_identity(runtime, record);
  identity::wipe_credentials(record);
  if (!adopted) {
    runtime.emit("credential-swap-not-persisted", {{"error", adopted.error()}});
    return;
  }
  runtime.emit("credential-swap-persisted", json::object{});
}

}  // namespace

std::expected<void, std::string> adopt_identity(DaemonRuntime& runtime,
                                                const identity::IdentityRecord& record) {
  auto credential = protocol::DeviceCredential::parse(record.credential);
  if (!credential) return std::unexpected(std::string(protocol::message(credential.error())));
  const auto expires_at = Timestamp::parse_rfc3339(record.credential_expires_at);
  if (!expires_at) return std::unexpected("credentialExpiresAt is not an RFC 3339 date-time");
  auto handoff = identity::identity_handoff_bytes(runtime.state_path.string(), record);
  if (!handoff) return std::unexpected(std::move(handoff.error()));

  runtime.identity_handoff = std::move(*handoff);
  runtime.credential->set(std::move(*credential));
  runtime.credential_expires_at = *expires_at;
  runtime.credential_expired = false;
  if (runtime.control) {
    runtime.control->update([&record](control::ControlSnapshot& snapshot) {
      if (auto* view = snapshot.identity.if_object()) {
        (*view)["credentialExpiresAt"] = record.credential_expires_at;
      }
    });
  }
  return {};
}

Task<std::optional<AlternateCredential>> fallback_alternate(
    DaemonRuntime& runtime, const credential_lifecycle::HubFailure& failure, const Timestamp& now) {
  std::optional<Loaded> loaded;
  try {
    const auto executor = upkeep_executor(runtime);
    auto job = kelvo_support::blocking_pool::run(executor, [state_path = runtime.state_path] {
      return linux_state::load_alternate(state_path);
    });
    loaded = co_await std::move(job);
  } catch (const std::exception&) {
    loaded.reset();
  }
  std::optional<AlternateCredential> alternate;
  runtime.alternate_retained = false;
  runtime.alternate_expires_at.reset();
  if (loaded && !*loaded) {
    runtime.emit("credential-alternate-unreadable",
                 {{"error", linux_state::message(loaded->error())}});
  } else if (loaded && **loaded) {
    alternate = std::move(***loaded);
    runtime.alternate_retained = true;
    runtime.alternate_expires_at = Timestamp::parse_rfc3339(alternate->credential_expires_at);
  }
  auto candidate = credential_lifecycle::fallback_candidate(failure, alternate, now,
                                                            runtime.hub_link.fallback_tried);
  if (alternate) kelvo_support::wipe_string(alternate->credential);
  co_return candidate;
}

CustodyCredential::~CustodyCredential() {
  identity::wipe_credentials(record);
  if (alternate) kelvo_support::wipe_string(alternate->credential);
}

Task<std::optional<CustodyCredential>> newer_custody_credential(DaemonRuntime& runtime) {
  // Custody may hold the daemon's own rotation or swap, which only its collection takes in.
  if (!runtime.swap_task.empty() || !runtime.rotation_task.empty()) co_return std::nullopt;
  using Read = std::optional<std::pair<identity::IdentityRecord, Loaded>>;
  Read read;
  try {
    auto job = kelvo_support::blocking_pool::run(
        upkeep_executor(runtime), [state_path = runtime.state_path]() -> Read {
          auto record = linux_state::load(state_path);
          if (!record) return std::nullopt;
          return std::pair{std::move(*record), linux_state::load_alternate(state_path)};
        });
    read = co_await std::move(job);
  } catch (const std::exception&) {
    read.reset();
  }
  if (!read) co_return std::nullopt;
  auto& [record, alternate] = *read;
  struct Wipe {
    identity::IdentityRecord& record;
    Loaded& alternate;
    ~Wipe() {
      identity::wipe_credentials(record);
      if (alternate && *alternate) kelvo_support::wipe_string((*alternate)->credential);
    }
  } wipe{record, alternate};
  if (record.credential_state != identity::CredentialState::Active ||
      record.node_id != runtime.node_id) {
    co_return std::nullopt;
  }
  auto credential = protocol::DeviceCredential::parse(record.credential);
  if (!credential || credential->expose() == runtime.credential->get().expose()) {
    co_return std::nullopt;
  }
  std::optional<AlternateCredential> kept;
  if (alternate && *alternate) kept = std::move(**alternate);
  co_return CustodyCredential(std::move(record), std::move(*credential), std::move(kept));
}

void adopt_custody_credential(DaemonRuntime& runtime, CustodyCredential custody) {
  const auto set_aside_expiry = runtime.credential_expires_at;
  auto adopted = adopt_identity(runtime, custody.record);
  if (!adopted) {
    // The hub took the credential, so it is the one to use even without the hand-off's copy.
    runtime.credential->set(std::move(custody.credential));
    runtime.emit("credential-adoption-incomplete", {{"error", adopted.error()}});
    return;
  }
  // The rotation that made it kept the credential set aside, when it could.
  runtime.alternate_retained = custody.alternate.has_value();
  runtime.alternate_expires_at =
      custody.alternate ? Timestamp::parse_rfc3339(custody.alternate->credential_expires_at)
                        : std::nullopt;
  runtime.emit("credential-adopted",
               {{"credentialExpiresAt", custody.record.credential_expires_at},
                {"previousExpiresAt", text_or_empty(set_aside_expiry)},
                {"alternateRetained", runtime.alternate_retained},
                {"basis",
                 "the hub refused the daemon's credential and accepted the newer one in custody, "
                 "rotated outside the daemon"},
                {"credentialPrinted", false}});
}

Task<std::optional<RetryCredential>> credential_after_refusal(
    DaemonRuntime& runtime, const protocol::DeviceCredential& refused) {
  if (!runtime.rotation_task.empty()) {
    if (runtime.rotation_task.running()) co_return std::nullopt;
    co_await collect_rotation(runtime);
    auto current = runtime.credential->get();
    // A rotation deferred or not adopted leaves the refused credential in use: nothing to retry.
    if (current.expose() == refused.expose()) co_return std::nullopt;
    co_return RetryCredential{std::move(current), std::nullopt};
  }
  if (runtime.hub_link.fallback_tried) co_return std::nullopt;
  auto reading = newer_custody_credential(runtime);
  auto custody = co_await std::move(reading);
  if (!custody) co_return std::nullopt;
  runtime.hub_link.fallback_tried = true;
  auto credential = custody->credential.clone();
  co_return RetryCredential{std::move(credential), std::move(custody)};
}

void swap_to_alternate(DaemonRuntime& runtime, const AlternateCredential& alternate,
                       protocol::DeviceCredential credential) {
  const auto retained_expiry = runtime.credential_expires_at;
  if (auto expires = Timestamp::parse_rfc3339(alternate.credential_expires_at)) {
    runtime.credential_expires_at = *expires;
  }
  runtime.credential->set(std::move(credential));
  runtime.alternate_retained = true;
  runtime.alternate_expires_at = retained_expiry;
  runtime.emit("credential-fallback-used",
               {{"alternateExpiresAt", alternate.credential_expires_at},
                {"retainedExpiresAt", text_or_empty(retained_expiry)},
                {"basis",
                 "a fresh 401 for the device credential after a hub restore older than the last "
                 "rotation"},
                {"credentialPrinted", false}});
  runtime.swap_task =
      Spawned<SwapResult>::start(upkeep_executor(runtime), swap_job(runtime.state_path, alternate));
}

Task<void> collect_credential_tasks(DaemonRuntime& runtime) {
  co_await collect_rotation(runtime);
  collect_swap(runtime);
}

void maybe_start_rotation(DaemonRuntime& runtime, const Timestamp& now) {
  if (!runtime.session_held || !(runtime.beat_accepted || runtime.light_beat_accepted)) return;
  if (runtime.credential_expired || !runtime.rotation_task.empty() || !runtime.swap_task.empty()) {
    return;
  }
  const auto remaining = between(runtime.credential_expires_at, now);
  const auto half = runtime.credential_lifetime / 2;
  if (remaining > half) return;
  if (runtime.last_rotation_attempt &&
      between(now, *runtime.last_rotation_attempt) < std::chrono::seconds(kRetryGapSeconds)) {
    return;
  }
  runtime.last_rotation_attempt = now;
  runtime.emit("credential-rotation-started",
               {{"basis", kBasis},
                {"expiresAt", text_or_empty(runtime.credential_expires_at)},
                {"offTick", true}});
  // A strand of the pool: the race with the stop needs its wake-ups kept in order.
  runtime.rotation_task = Spawned<RotationResult>::start(
      asio::make_strand(upkeep_executor(runtime)),
      rotation_job(runtime.environment, runtime.state_path, runtime.events, runtime.stop.stop));
}

}  // namespace kelvo_agent::daemon
