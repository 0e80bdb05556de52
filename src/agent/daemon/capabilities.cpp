// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "agent/daemon/daemon_steps.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace runner = kelvo_agent_core::runner;

struct Consent {
  bool native = false;
  bool engine = false;
};

Consent wanted_consent(const contribution::PolicyState& state) {
  if (!state.policy) return {};
  const auto& policy = *state.policy;
  return {.native = policy.native_jobs == true,
          .engine = policy.engine_models == true && policy.engine_serve == true};
}

bool advertises(const DaemonRuntime& runtime, const std::string& digest) {
  if (!runtime.capabilities) return false;
  const auto& digests = runtime.capabilities->certified_runner_digests;
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

// Senses a new vector and publishes it; the held one stays when sensing fails.
std::expected<void, std::string> refresh_capabilities(DaemonRuntime& runtime) {
  const Consent consent = wanted_consent(runtime.policy.state());
  const hardware::CapabilitySensor sensor(runtime.sensing);
  auto sensed = sensor.sense_capabilities(consent.native, consent.engine,
                                          runtime.membership.citizenship,
                                          runtime.membership.guest_profile);
  if (!sensed) return std::unexpected(sensed.error().message());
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
  return {};
}

}  // namespace

void check_native_consent(DaemonRuntime& runtime) {
  const Consent wanted = wanted_consent(runtime.policy.state());
  // A vector that lists the collection runner was not sensed by this build: replace it.
  const bool stale = advertises(runtime, runner::collection_embed_runner_digest()) ||
                     advertises(runtime, runner::llm_engine_generate_runner_digest()) !=
                         wanted.engine ||
                     advertises(runtime, runner::native_batch_runner_digest()) != wanted.native;
  if (!stale) return;
  if (auto refreshed = refresh_capabilities(runtime); !refreshed) {
    runtime.emit("native-consent-refresh-failed", {{"error", refreshed.error()}});
  }
}

Task<std::expected<void, std::string>> sense_capabilities(DaemonRuntime& runtime) {
  co_return refresh_capabilities(runtime);
}

Task<void> rescan_and_advertise(DaemonRuntime& runtime) {
  const bool scan =
      runtime.control && runtime.control->take_flag(control::RequestFlag::CapabilityRescan);
  const bool advertise =
      runtime.control && runtime.control->take_flag(control::RequestFlag::Advertise);
  if (scan || advertise) {
    if (auto refreshed = refresh_capabilities(runtime); !refreshed) {
      runtime.emit("capabilities-unavailable", {{"error", refreshed.error()}});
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
      snapshot.advertise = boost::json::object{
          {"phase", "deferred"},
          {"reason", reason},
          {"note", "advertises at the next eligible heartbeat"}};
    });
  }
}

}  // namespace kelvo_agent::daemon
