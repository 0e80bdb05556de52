// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <chrono>

#include "agent/engine_door/engine_door.hpp"
#include "agent/engine_door/engine_loopback.hpp"
#include "agent/host/contribution.hpp"
#include "support/blocking_pool.hpp"
#include "support/environment.hpp"
#include "support/text.hpp"

namespace kelvo_agent::engine_door {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::array<std::uint16_t, 2> kOllamaPorts = {11435, 11434};
constexpr std::array<std::uint16_t, 2> kLmStudioPorts = {1235, 1234};
constexpr std::array<std::string_view, 2> kOllamaImages = {"ollama", "ollama.exe"};
constexpr std::array<std::string_view, 4> kLmStudioImages = {"llmster", "llmster.exe", "lm studio",
                                                             "lm studio.exe"};
constexpr auto kKnockLimit = 500ms;
constexpr auto kRefusalFreshFor = std::chrono::seconds(60);

EngineOwner verdict_of(std::span<const std::string_view> images, const OwnerSeen& seen) {
  if (!seen) {
    // A listener the lookup cannot find is one whose owner it cannot see.
    const std::string_view reason =
        seen.error() == "no_listener" ? std::string_view("owner_not_visible") : seen.error();
    return EngineOwner{.engine = false, .reason = reason, .image = std::nullopt};
  }
  if (std::ranges::find(images, *seen) != images.end()) {
    return EngineOwner{.engine = true, .reason = {}, .image = *seen};
  }
  return EngineOwner{.engine = false, .reason = "image_not_an_engine", .image = *seen};
}

}  // namespace

std::span<const std::uint16_t> candidate_ports(std::string_view engine) {
  if (engine == kLmStudio) return kLmStudioPorts;
  return kOllamaPorts;
}

std::span<const std::string_view> expected_images(std::string_view engine) {
  if (engine == kLmStudio) return kLmStudioImages;
  return kOllamaImages;
}

bool is_expected_image(std::string_view engine, std::string_view image) {
  const auto images = expected_images(engine);
  return std::ranges::find(images, image) != images.end();
}

std::optional<EngineOwner> OwnerCache::fresh(std::uint16_t port) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(port);
  if (found == entries_.end()) return std::nullopt;
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(clock_() - found->second.second);
  if (age >= kRefusalFreshFor) return std::nullopt;
  return found->second.first;
}

void OwnerCache::forget(std::uint16_t port) {
  const std::lock_guard lock(mutex_);
  entries_.erase(port);
}

void OwnerCache::remember(std::uint16_t port, EngineOwner verdict) {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  entries_.insert_or_assign(port, std::pair{std::move(verdict), now});
}

InventoryLimits InventoryLimits::standard() {
  InventoryLimits limits;
#ifdef KELVO_TEST_HOOKS
  const auto setting =
      kelvo_support::environment::process_environment()("KELVO_TEST_OWNER_LOOKUP_SECONDS");
  if (setting) {
    const auto seconds = kelvo_support::text::parse_unsigned(*setting, 3600);
    // It only raises the limit, so no test can make a lookup time out sooner than the daemon's.
    if (seconds && std::chrono::seconds(*seconds) > limits.owner_lookup) {
      limits.owner_lookup = std::chrono::seconds(*seconds);
    }
  }
#endif
  return limits;
}

DiscoveryContext DiscoveryContext::standard(std::vector<std::uint16_t> skipped,
                                            asio::any_io_executor blocking) {
  return DiscoveryContext{
      .ollama_ports = {kOllamaPorts.begin(), kOllamaPorts.end()},
      .lm_studio_ports = {kLmStudioPorts.begin(), kLmStudioPorts.end()},
      .skipped = std::move(skipped),
      .lookup = [](std::uint16_t port) { return listening_owner::listening_owner(port); },
      .cache = nullptr,
      .blocking = std::move(blocking),
      .limits = InventoryLimits::standard()};
}

Task<void> discover_engine(std::string_view engine, std::span<const std::uint16_t> ports,
                           std::span<const std::string_view> images,
                           const DiscoveryContext& context, DiscoveryOutcome& outcome) {
  const auto executor = co_await asio::this_coro::executor;
  for (const std::uint16_t port : ports) {
    if (std::ranges::find(context.skipped, port) != context.skipped.end()) continue;
    {
      // A knock only: nothing is sent before the owner is known.
      asio::ip::tcp::socket knock(executor);
      auto knocked = co_await connect_within(knock, port, kKnockLimit);
      if (!knocked) {
        if (context.cache != nullptr) context.cache->forget(port);
        continue;
      }
    }
    std::optional<EngineOwner> verdict;
    if (context.cache != nullptr) {
      verdict = context.cache->fresh(port);
      // Only refusals are reused; an engine is always looked up again.
      if (verdict && verdict->engine) verdict.reset();
    }
    if (!verdict) {
      const auto seen =
          co_await owner_of(context.lookup, port, context.blocking, context.limits.owner_lookup);
      verdict = verdict_of(images, seen);
      if (context.cache != nullptr) context.cache->remember(port, *verdict);
    }
    if (!verdict->engine) {
      outcome.refusals.push_back(EngineRefusal{
          .engine = engine, .port = port, .image = verdict->image, .reason = verdict->reason});
      continue;
    }
    std::optional<std::vector<kelvo_agent_core::protocol::EngineModel>> models;
    if (engine == kOllama) {
      models = co_await ollama_inventory(verdict->image, context.lookup, port, context.blocking,
                                         context.limits);
    } else {
      models = co_await lm_studio_inventory(port);
    }
    if (!models) continue;
    outcome.engines.push_back(DiscoveredEngine{
        .engine = engine, .port = port, .image = *verdict->image, .models = std::move(*models)});
    co_return;
  }
}

Task<DiscoveryOutcome> discover(const DiscoveryContext& context) {
  DiscoveryOutcome outcome;
  co_await discover_engine(kOllama, context.ollama_ports, kOllamaImages, context, outcome);
  co_await discover_engine(kLmStudio, context.lm_studio_ports, kLmStudioImages, context, outcome);
  co_return outcome;
}

bj::array engines_json(const DiscoveryOutcome& outcome) {
  bj::array from;
  for (const auto& engine : outcome.engines) {
    from.push_back(
        bj::object{{"engine", engine.engine}, {"image", engine.image}, {"port", engine.port}});
  }
  return from;
}

bj::array refusals_json(const DiscoveryOutcome& outcome, bool with_image) {
  bj::array refused;
  for (const auto& refusal : outcome.refusals) {
    bj::object entry{
        {"engine", refusal.engine}, {"port", refusal.port}, {"reason", refusal.reason}};
    if (with_image) {
      entry["image"] = refusal.image ? bj::value(*refusal.image) : bj::value(nullptr);
    }
    refused.push_back(std::move(entry));
  }
  return refused;
}

Task<std::optional<EngineOffer>> discover_offer(std::filesystem::path policy_path,
                                                std::vector<std::uint16_t> door_ports,
                                                OwnerCache& cache, asio::thread_pool* blocking) {
  // The policy file is read where the owner lookups run, never on the caller's io thread.
  auto reading = kelvo_support::blocking_pool::run_or_here(
      kelvo_support::blocking_pool::executor_of(blocking),
      [&] { return contribution::load_current_policy(policy_path); });
  const auto policy = co_await std::move(reading);
  if (!policy || policy->engine_models != true) co_return std::nullopt;
  auto context = DiscoveryContext::standard(std::move(door_ports),
                                            kelvo_support::blocking_pool::executor_of(blocking));
  context.cache = &cache;
  const auto outcome = co_await discover(context);
  EngineOffer offer;
  for (const auto& engine : outcome.engines) {
    for (const auto& model : engine.models) {
      if (offer.models.size() == kMostModels) break;
      offer.models.push_back(model);
    }
    offer.ports.emplace_back(std::string(engine.engine), engine.port);
  }
  offer.event = bj::object{{"from", engines_json(outcome)},
                           {"models", offer.models.size()},
                           {"refused", refusals_json(outcome, true)}};
  co_return offer;
}

}  // namespace kelvo_agent::engine_door
