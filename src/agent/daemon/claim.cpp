// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/claim.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/daemon/eligibility.hpp"
#include "agent/journal/journal_file.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace protocol = kelvo_agent_core::protocol;
using ClaimAnswer =
    std::expected<std::optional<protocol::AssignmentGrant>, kelvo_agent_core::client::ClientError>;

constexpr std::uint64_t kLongestClaimInterval = 120;

Outcome claim_failure(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

Task<void> keep_claim(const kelvo_agent_core::client::AgentClient& hub,
                      protocol::DeviceCredential bearer, std::optional<ClaimAnswer>& into) {
  into = co_await hub.claim(bearer);
}

void back_off(DaemonRuntime& runtime) {
  runtime.claim_interval_seconds =
      backed_off_claim_interval(runtime.claim_interval_seconds, runtime.cycle_seconds);
  runtime.next_claim_at =
      seconds_after(kelvo_support::Timestamp::now(), runtime.claim_interval_seconds);
}

// A release the stop cuts short leaves the offer to the drain, which hands it back.
Task<Outcome> release_unless_stopped(DaemonRuntime& runtime, std::string detail,
                                     protocol::AssignmentReleaseReason reason) {
  Outcome released;
  auto release = runtime.release_offered_journal(std::move(detail), reason);
  (void)co_await until_stopped(keep_result(std::move(release), released), *runtime.stop.stop);
  co_return released;
}

// The journal holds an assignment: run it, unless the machine has been taken back since the
// eligibility step.
Task<Outcome> run_journaled(DaemonRuntime& runtime) {
  // The next cycle head drains; an offered assignment is released there.
  if (runtime.stop.stopping()) co_return Outcome{};
  auto sampling =
      on_pool(runtime, [&runtime] { return sample_host(runtime.policy.state(), runtime.sensing); });
  const auto label = (co_await std::move(sampling)).label;
  Outcome done;
  if (label) {
    std::string detail(*label);
    const auto reason = ineligible_release_reason(runtime);
    done = co_await release_unless_stopped(runtime, std::move(detail), reason);
  } else {
    done = co_await runtime.execute_offered_journal();
  }
  if (!done) co_return done;
  reset_claim_pace(runtime, kelvo_support::Timestamp::now());
  co_return Outcome{};
}

}  // namespace

std::uint64_t backed_off_claim_interval(std::uint64_t interval_seconds,
                                        std::uint64_t cycle_seconds) {
  const std::uint64_t doubled = interval_seconds > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : interval_seconds * 2;
  const std::uint64_t longest = std::max(cycle_seconds, kLongestClaimInterval);
  return std::min(std::max(doubled, cycle_seconds), longest);
}

kelvo_support::Timestamp seconds_after(const kelvo_support::Timestamp& now, std::uint64_t seconds) {
  // Far beyond any interval the pace reaches; keeps the sum inside the signed seconds.
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  const auto added = static_cast<std::int64_t>(std::min(seconds, kCeiling));
  return kelvo_support::Timestamp::from_unix(now.unix_seconds() + added, now.nanos());
}

void reset_claim_pace(DaemonRuntime& runtime, const kelvo_support::Timestamp& now) {
  runtime.claim_interval_seconds = runtime.cycle_seconds;
  runtime.next_claim_at = now;
}

protocol::AssignmentReleaseReason ineligible_release_reason(const DaemonRuntime& runtime) {
  const auto& policy = runtime.policy.state().policy;
  return policy && !policy->enabled ? protocol::AssignmentReleaseReason::WorkDisabled
                                    : protocol::AssignmentReleaseReason::PolicyPreempted;
}

Task<Outcome> work_step(DaemonRuntime& runtime) {
  // Named first: g++ 12 mishandles temporaries in the arguments of an awaited call.
  if (runtime.ineligible_label) {
    std::string detail = *runtime.ineligible_label;
    const auto reason = ineligible_release_reason(runtime);
    co_return co_await release_unless_stopped(runtime, std::move(detail), reason);
  }
  if (runtime.membership.withheld_cause) {
    std::string detail(*runtime.membership.withheld_cause);
    const auto reason = protocol::AssignmentReleaseReason::PreemptedByHigherPriorityPool;
    co_return co_await release_unless_stopped(runtime, std::move(detail), reason);
  }

  // A request from the control socket leaves the hub's own for a later cycle.
  bool requested = runtime.control && runtime.control->take_flag(control::RequestFlag::Claim);
  if (!requested) requested = std::exchange(runtime.hub_claim_requested, false);
  if (requested) reset_claim_pace(runtime, kelvo_support::Timestamp::now());
  if (!runtime.session_held || !runtime.beat_accepted ||
      kelvo_support::Timestamp::now() < runtime.next_claim_at) {
    co_return Outcome{};
  }

  auto loading = on_pool(runtime, [&path = runtime.journal_path] { return journal::load(path); });
  auto loaded = co_await std::move(loading);
  // A local program that takes every descriptor must not end the daemon: claim next cycle.
  if (!loaded && loaded.error().transient()) {
    runtime.emit("claim-unavailable", {{"error", loaded.error().message()}});
    back_off(runtime);
    co_return Outcome{};
  }
  if (!loaded)
    co_return claim_failure(runtime.journal_path.string() + ": " + loaded.error().message());
  if (loaded->has_value()) co_return co_await run_journaled(runtime);
  if (runtime.stop.stopping()) {
    back_off(runtime);
    co_return Outcome{};
  }

  std::optional<ClaimAnswer> answer;
  auto bearer = runtime.credential->get();
  auto claim = keep_claim(*runtime.hub, std::move(bearer), answer);
  const bool finished = co_await until_stopped(std::move(claim), *runtime.stop.stop);
  if (finished && answer && !*answer) {
    runtime.emit("claim-unavailable", {{"error", answer->error().message()}});
  }
  if (!finished || !answer || !*answer || !answer->value()) {
    back_off(runtime);
    co_return Outcome{};
  }
  auto accepted = co_await runtime.accept_grant(*answer->value());
  if (!accepted) co_return accepted;
  co_return co_await run_journaled(runtime);
}

}  // namespace kelvo_agent::daemon
