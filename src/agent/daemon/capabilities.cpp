// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "agent/base/cli_environment.hpp"
#include "agent/control_router/state_environment.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace runner = kelvo_agent_core::runner;
using Sensed =
    std::expected<kelvo_agent_core::protocol::CapabilityVector, hardware::CapabilityError>;

struct Consent {
  bool native = false;
  bool engine = false;
  bool teach = false;
};

// Teaching also needs the pool keyring, read (on the blocking pool) only when the switch is on,
// and a build that runs collection shards: the collection runner is advertised only then.
Task<Consent> wanted_consent(const DaemonRuntime& runtime) {
  const auto& state = runtime.policy.state();
  if (!state.policy) co_return Consent{};
  const auto& policy = *state.policy;
  Consent wanted{.native = policy.native_jobs == true,
                 .engine = policy.engine_models == true && policy.engine_serve == true,
                 .teach = false};
  if (policy.teach == true &&
      runner::runs_in_this_build(runner::collection_embed_runner_digest())) {
    auto looking = on_pool(
        runtime, [&state_dir = runtime.state_dir] { return pool_keyring_present(state_dir); });
    wanted.teach = co_await std::move(looking);
  }
  co_return wanted;
}

bool advertises(const DaemonRuntime& runtime, const std::string& digest) {
  if (!runtime.capabilities) return false;
  const auto& digests = runtime.capabilities->certified_runner_digests;
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

// Sensing reads files and may wait seconds on a probe program (nvidia-smi): it runs on the
// blocking pool with copies of what it reads.
Task<Sensed> sense_on_pool(const DaemonRuntime& runtime, const Consent& consent) {
  auto sensing = on_pool(
      runtime, [sources = runtime.sensing, consent, citizenship = runtime.membership.citizenship,
                profile = runtime.membership.guest_profile] {
        return hardware::CapabilitySensor(sources).sense_capabilities(
            consent.native, consent.engine, consent.teach, citizenship, profile);
      });
  co_return co_await std::move(sensing);
}

// Senses a new vector and publishes it; the held one stays when sensing fails.
Task<std::expected<void, hardware::CapabilityError>> refresh_capabilities(DaemonRuntime& runtime,
                                                                          const Consent& consent) {
  auto sensed = co_await sense_on_pool(runtime, consent);
  if (!sensed) co_return std::unexpected(std::move(sensed.error()));
  const auto now = kelvo_support::Timestamp::now();
  runtime.capabilities_sensed_at = now;
  if (runtime.control) {
    auto vector = kelvo_support::json::to_value(*sensed);
    auto sensed_at = now.to_rfc3339();
    runtime.control->update([&](control::ControlSnapshot& snapshot) {
      snapshot.capabilities = std::move(vector);
      snapshot.capabilities_sensed_at = std::move(sensed_at);
    });
  }
  runtime.capabilities = std::move(*sensed);
  co_return std::expected<void, hardware::CapabilityError>{};
}

Task<std::expected<void, hardware::CapabilityError>> refresh_capabilities(DaemonRuntime& runtime) {
  const Consent wanted = co_await wanted_consent(runtime);
  co_return co_await refresh_capabilities(runtime, wanted);
}

}  // namespace

Task<void> check_native_consent(DaemonRuntime& runtime) {
  const Consent wanted = co_await wanted_consent(runtime);
  // A consent given or withdrawn since the last sensing makes the held vector stale.
  const bool stale =
      advertises(runtime, runner::collection_embed_runner_digest()) != wanted.teach ||
      advertises(runtime, runner::llm_engine_generate_runner_digest()) != wanted.engine ||
      advertises(runtime, runner::native_batch_runner_digest()) != wanted.native;
  if (!stale) co_return;
  if (auto refreshed = co_await refresh_capabilities(runtime, wanted); !refreshed) {
    runtime.emit("native-consent-refresh-failed", {{"error", refreshed.error().message()}});
  }
}

Task<Outcome> sense_capabilities(DaemonRuntime& runtime) {
  auto refreshed = co_await refresh_capabilities(runtime);
  if (refreshed) co_return Outcome{};
  auto error = CommandError::message(refreshed.error().message());
  if (refreshed.error().passing()) co_return std::unexpected(std::move(error).passing());
  co_return std::unexpected(std::move(error));
}

Task<void> rescan_and_advertise(DaemonRuntime& runtime) {
  const bool scan =
      runtime.control && runtime.control->take_flag(control::RequestFlag::CapabilityRescan);
  const bool advertise =
      runtime.control && runtime.control->take_flag(control::RequestFlag::Advertise);
  if (scan || advertise) {
    if (auto refreshed = co_await refresh_capabilities(runtime); !refreshed) {
      runtime.emit("capabilities-unavailable", {{"error", refreshed.error().message()}});
    } else {
      runtime.emit("capabilities-refreshed",
                   {{"trigger", advertise ? "confirm-and-advertise" : "hardware-scan"}});
    }
  }
  if (advertise) {
    runtime.advertise_requested = true;
    runtime.emit("advertise-requested", boost::json::object{});
  }
  if (!runtime.advertise_requested || !runtime.ineligible_label) co_return;
  const auto& reason = *runtime.ineligible_label;
  runtime.emit("advertise-deferred", {{"reason", reason}});
  if (runtime.control) {
    runtime.control->update([&reason](control::ControlSnapshot& snapshot) {
      snapshot.advertise =
          boost::json::object{{"phase", "deferred"},
                              {"reason", reason},
                              {"note", "advertises at the next eligible heartbeat"}};
    });
  }
}

}  // namespace kelvo_agent::daemon
