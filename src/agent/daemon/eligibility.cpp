// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/eligibility.hpp"

#include <utility>

#include "agent/daemon/claim.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/membership/membership_operations.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace bj = boost::json;

template <class T>
bj::value or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return bj::value(*value);
}

void publish_membership_view(const DaemonRuntime& runtime, const bj::object& view) {
  if (!runtime.control) return;
  runtime.control->update(
      [&view](control::ControlSnapshot& snapshot) { snapshot.membership = view; });
}

// A guest or worker adopts the strictest rules of the daemons above it and holds its offer
// back while one of them works. Gives the label under the combined rules.
Task<std::optional<std::string_view>> arbitrate(DaemonRuntime& runtime, const HostSample& sample,
                                                std::optional<std::string_view> label) {
  const auto& policy = runtime.policy.state();
  const membership::MembershipSteps steps{
      .blocking = runtime.blocking.get(),
      .events = [&runtime](std::string_view event,
                           bj::object fields) { runtime.emit(event, fields); },
      .publish = [&runtime](const bj::object& view) { publish_membership_view(runtime, view); },
      .now_text = []() -> std::optional<std::string> {
        return kelvo_support::Timestamp::now().to_rfc3339();
      }};
  // A label found under the node's own rules stays; the combined rules can only add one.
  std::function<bool(const membership::HomeRails&)> reevaluate =
      [&](const membership::HomeRails& rails) {
        contribution::PolicyState merged = policy;
        merged.policy->idle_seconds = rails.idle_seconds;
        merged.policy->only_on_ac = rails.only_on_ac;
        merged.policy->min_battery_percent = rails.min_battery_percent;
        label = label_for(merged, sample);
        return !label.has_value();
      };
  const auto own = membership::own_rails(policy);
  const bool eligible = !label.has_value();
  co_await membership::arbitrate(runtime.membership, steps, own, eligible, std::move(reevaluate));
  co_return label;
}

void publish_policy(const DaemonRuntime& runtime) {
  if (!runtime.control) return;
  const auto& policy = runtime.policy.state();
  runtime.control->update([&](control::ControlSnapshot& snapshot) {
    snapshot.policy = policy.policy;
    snapshot.eligibility = runtime.eligibility_text;
    snapshot.policy_status = std::string(contribution::status_word(policy.status));
  });
}

}  // namespace

HostSample sample_host(const contribution::PolicyState& policy,
                       const hardware::SensingSources& sensing) {
  const hardware::HostProbe probe(sensing.root);
  HostSample sample{.readings = {.idle_seconds = sensing.commands.probe_idle_seconds(),
                                 .power = probe.probe_power(),
                                 .thermal_nominal = probe.probe_thermal_nominal()},
                    .label = std::nullopt,
                    .local_time = std::nullopt};
  sample.label = contribution::eligibility_label(policy, sample.readings, [&] {
    sample.local_time = sensing.commands.probe_local_time_label();
    return *sample.local_time;
  });
  return sample;
}

std::optional<std::string_view> label_for(const contribution::PolicyState& policy,
                                          const HostSample& sample) {
  // Tightened rules keep the policy's active hours, so the time was read when they matter.
  return contribution::eligibility_label(
      policy, sample.readings, [&sample] { return sample.local_time.value_or(std::nullopt); });
}

std::string eligibility_text_of(const std::optional<std::string_view>& label) {
  if (!label) return "eligible";
  return "ineligible:" + std::string(*label);
}

Task<void> evaluate_eligibility(DaemonRuntime& runtime) {
  auto sampling =
      on_pool(runtime, [&runtime] { return sample_host(runtime.policy.state(), runtime.sensing); });
  const HostSample sample = co_await std::move(sampling);
  runtime.host_readings = sample.readings;
  auto label = sample.label;
  if (runtime.membership.citizenship != kelvo_agent::Citizenship::Home) {
    label = co_await arbitrate(runtime, sample, label);
  }
  if (label) {
    runtime.ineligible_label = std::string(*label);
  } else {
    runtime.ineligible_label.reset();
  }
  runtime.eligibility_text = eligibility_text_of(label);
  publish_policy(runtime);
  if (runtime.last_eligibility == runtime.eligibility_text) co_return;
  const auto& readings = runtime.host_readings;
  runtime.emit("eligibility", {{"state", runtime.eligibility_text},
                               {"idleSeconds", or_null(readings.idle_seconds)},
                               {"onAc", or_null(readings.power.on_ac_power)},
                               {"thermalNominal", or_null(readings.thermal_nominal)}});
  reset_claim_pace(runtime, kelvo_support::Timestamp::now());
  runtime.last_eligibility = runtime.eligibility_text;
}

}  // namespace kelvo_agent::daemon
