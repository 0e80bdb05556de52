// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/offer.hpp"

#include <algorithm>
#include <limits>

#include "agent/agents/agents.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/eligibility.hpp"
#include "agent/host/hardware.hpp"
#include "agent/linux_state/credential_lifecycle_view.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace protocol = kelvo_agent_core::protocol;

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMost32 = std::numeric_limits<std::uint32_t>::max();

std::uint64_t share_of(std::uint64_t amount, std::uint64_t percent) {
  const std::uint64_t product = amount != 0 && percent > kMost / amount ? kMost : amount * percent;
  return product / 100;
}

std::uint64_t less(std::uint64_t amount, std::uint64_t reserved) {
  return amount > reserved ? amount - reserved : 0;
}

std::optional<std::uint64_t> less(std::optional<std::uint64_t> amount, std::uint64_t reserved) {
  if (!amount) return std::nullopt;
  return less(*amount, reserved);
}

std::optional<std::uint64_t> offered(std::optional<std::uint64_t> amount, std::uint64_t percent,
                                     bool eligible) {
  if (!amount) return std::nullopt;
  return eligible ? share_of(*amount, percent) : 0;
}

std::uint64_t percent_of(std::optional<std::uint8_t> ceiling) {
  return ceiling ? std::min<std::uint64_t>(*ceiling, 100) : 100;
}

// A guest or worker also keeps the rails of the daemons it observes.
contribution::PolicyState effective_policy(const DaemonRuntime& runtime) {
  contribution::PolicyState state = runtime.policy.state();
  const auto& membership = runtime.membership;
  if (!state.policy || membership.citizenship == kelvo_agent::Citizenship::Home) return state;
  std::vector<const membership::HomeView*> observations{&membership.home};
  for (const auto& higher : membership.higher) observations.push_back(&higher);
  for (const auto* observed : observations) {
    if (!observed->rails) continue;
    auto& policy = *state.policy;
    policy.idle_seconds = std::max(policy.idle_seconds, observed->rails->idle_seconds);
    if (observed->rails->only_on_ac) policy.only_on_ac = true;
    policy.min_battery_percent =
        std::max(policy.min_battery_percent, observed->rails->min_battery_percent);
  }
  return state;
}

std::uint32_t narrow(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min(value, kMost32));
}

// What the offer reads of the host.
struct HostOffer {
  std::optional<std::string_view> label;
  std::optional<std::uint64_t> free_vram_bytes;
  std::optional<std::uint64_t> idle_cores;
  std::optional<std::uint64_t> memory_available_bytes;
};

// Probe programs (loginctl, date, nvidia-smi) and the kernel's files: work for the blocking pool.
// The cores are the sensed ones, else what the sources count.
HostOffer probe_host_offer(const hardware::SensingSources& sources,
                           const contribution::PolicyState& policy,
                           std::optional<std::uint64_t> sensed_cores) {
  const hardware::HostProbe host(sources.root);
  const std::uint64_t logical_cores =
      sensed_cores ? *sensed_cores
                   : std::min(sources.parallelism ? sources.parallelism().value_or(0) : 0, kMost32);
  return {.label = sample_host(policy, sources).label,
          .free_vram_bytes = sources.commands.probe_gpu_free_vram_bytes(),
          .idle_cores = host.probe_idle_cores(narrow(logical_cores)),
          .memory_available_bytes = host.probe_memory_available_bytes()};
}

}  // namespace

OfferShares offer_shares(const contribution::PolicyState& policy) {
  if (!policy.policy || !policy.policy->share_ceilings) return {};
  const auto& ceilings = *policy.policy->share_ceilings;
  return {.gpu = percent_of(ceilings.gpu_percent),
          .cpu = percent_of(ceilings.cpu_percent),
          .ram = percent_of(ceilings.ram_percent),
          .disk = percent_of(ceilings.disk_percent)};
}

protocol::CapacityOffer build_offer(OfferAmounts amounts, const OfferShares& shares,
                                    const std::optional<ActiveLease>& lease,
                                    std::string sensed_at) {
  if (lease) {
    amounts.accelerators = less(amounts.accelerators, lease->accelerator_count);
    amounts.free_vram_bytes = less(amounts.free_vram_bytes, lease->accelerator_memory_bytes);
    amounts.idle_cores = less(amounts.idle_cores, lease->cpu_logical_cores);
    amounts.memory_available_bytes = less(amounts.memory_available_bytes, lease->memory_bytes);
    amounts.free_store_bytes = less(amounts.free_store_bytes, lease->storage_bytes);
  }
  const bool eligible = amounts.eligible;
  protocol::CapacityOffer offer;
  offer.sensed_at = std::move(sensed_at);
  offer.eligible = eligible;
  offer.categories.gpu.idle = narrow(eligible ? share_of(amounts.accelerators, shares.gpu) : 0);
  offer.categories.gpu.free_vram_bytes = offered(amounts.free_vram_bytes, shares.gpu, eligible);
  if (auto cores = offered(amounts.idle_cores, shares.cpu, eligible)) {
    offer.categories.cpu.idle_cores = narrow(*cores);
  }
  offer.categories.ram.free_bytes = offered(amounts.memory_available_bytes, shares.ram, eligible);
  offer.categories.store.free_sealed_bytes =
      eligible ? share_of(amounts.free_store_bytes, shares.disk) : 0;
  if (lease) offer.leases.push_back({lease->kind_label, lease->assignment_id});
  return offer;
}

Task<protocol::CapacityOffer> current_offer(DaemonRuntime& runtime,
                                            const kelvo_support::Timestamp& now) {
  const auto policy = effective_policy(runtime);
  const auto shares = offer_shares(runtime.policy.state());
  const std::optional<std::uint64_t> sensed_cores =
      runtime.capabilities ? std::optional<std::uint64_t>(runtime.capabilities->cpu_logical_cores)
                           : std::nullopt;
  auto probing = on_pool(runtime, [&sources = runtime.sensing, &policy, sensed_cores] {
    return probe_host_offer(sources, policy, sensed_cores);
  });
  const HostOffer probed = co_await std::move(probing);

  OfferAmounts amounts;
  if (runtime.capabilities) {
    amounts.accelerators =
        std::min<std::uint64_t>(runtime.capabilities->accelerators.size(), kMost32);
  }
  const auto& loaded = runtime.policy.state().policy;
  if (loaded && loaded->storage_budget_bytes) {
    const std::uint64_t used = runtime.storage.usage ? runtime.storage.usage->used_bytes() : 0;
    amounts.free_store_bytes = less(*loaded->storage_budget_bytes, used);
  }
  amounts.free_vram_bytes = probed.free_vram_bytes;
  amounts.idle_cores = probed.idle_cores;
  amounts.memory_available_bytes = probed.memory_available_bytes;
  amounts.eligible = !probed.label && !runtime.membership.withheld_cause;

  const auto formatted =
      credential_lifecycle::rfc3339(std::optional<kelvo_support::Timestamp>(now));
  std::string sensed_at = formatted.is_string() ? std::string(formatted.as_string()) : "";
  auto offer = build_offer(amounts, shares, runtime.work ? runtime.work->execution : std::nullopt,
                           std::move(sensed_at));

  runtime.membership.capacity = kelvo_support::json::to_value(offer);
  if (runtime.control) {
    auto view = runtime.membership.view();
    runtime.control->update(
        [&view](control::ControlSnapshot& snapshot) { snapshot.membership = std::move(view); });
  }
  co_return offer;
}

Task<std::optional<std::vector<protocol::EngineModel>>> published_engine_models(
    DaemonRuntime& runtime) {
  auto door_ports =
      runtime.doors ? runtime.doors->engine_door_ports() : std::vector<std::uint16_t>{};
  auto discovering = engine_door::discover_offer(runtime.policy_path, std::move(door_ports),
                                                 *runtime.owner_cache, runtime.blocking.get());
  auto offer = co_await std::move(discovering);
  runtime.engine_ports.clear();
  if (!offer) {
    // Discovery turned back on later reports its first finding again.
    runtime.engines_reported.reset();
  } else {
    for (auto& [engine, port] : offer->ports) runtime.engine_ports.push_back({engine, port});
    // Every beat discovers; only a change is worth an event line.
    if (runtime.engines_reported != offer->event) {
      runtime.emit("engine-models-discovered", offer->event);
      runtime.engines_reported = offer->event;
    }
  }
  if (runtime.work) runtime.work->engine_ports = runtime.engine_ports;
  if (!offer) co_return std::nullopt;
  co_return std::move(offer->models);
}

Task<std::optional<std::vector<std::string>>> published_agent_handles(
    const DaemonRuntime& runtime) {
  // The handles come from the agent registry's file.
  auto reading = on_pool(runtime, [&runtime] {
    return agents::published_handles(runtime.state_dir, runtime.policy_path);
  });
  co_return co_await std::move(reading);
}

}  // namespace kelvo_agent::daemon
