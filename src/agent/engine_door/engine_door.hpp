#pragma once

// The owner's local inference engines (Ollama and LM Studio on the loopback interface): which
// program owns each candidate port, what models the engine lists, and what the daemon offers
// the pool from them. Nothing is ever sent to a port before its owner image has been checked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/host/contribution.hpp"
#include "agent/host/listening_owner.hpp"
#include "agent_core/protocol/engine_model.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::engine_door {

template <typename T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kLmStudio = "lm-studio";
inline constexpr std::size_t kMostModels = 64;

// Ports in probing order, and the owner images each class accepts.
std::span<const std::uint16_t> candidate_ports(std::string_view engine);
std::span<const std::string_view> expected_images(std::string_view engine);
bool is_expected_image(std::string_view engine, std::string_view image);

using OwnerLookup = std::function<listening_owner::ListeningOwner(std::uint16_t port)>;

// The owner's image name, or a reason word: the lookup's own, "owner_lookup_timed_out" or
// "owner_lookup_unavailable".
using OwnerSeen = std::expected<std::string, std::string_view>;

// Runs the lookup on `blocking` (here, without a limit, when it is empty) and waits at most
// `limit`; a lookup still running then is left to finish and its answer dropped, and one that
// has not begun by the time its waiter stops waiting is never begun.
Task<OwnerSeen> owner_of(OwnerLookup lookup, std::uint16_t port,
                         boost::asio::any_io_executor blocking,
                         std::optional<std::chrono::milliseconds> limit);

// One JSON GET on 127.0.0.1:port within 1.5 s; none unless 200 with a JSON body.
Task<std::optional<boost::json::value>> probe_json(std::uint16_t port, std::string_view path);

std::string_view inference_location(std::string_view engine, std::string_view key);
std::optional<kelvo_agent_core::protocol::EngineLicense> parse_ollama_license(
    const boost::json::value& show);
// The pool entry's "name", or its "displayName" only when "name" is absent.
const boost::json::string* model_name(const boost::json::object& entry);

// How long discovery and the inventory wait for an owner lookup, and for the licences of all
// models. The defaults are the daemon's own; tests on a loaded machine give more.
struct InventoryLimits {
  std::chrono::milliseconds owner_lookup = std::chrono::seconds(4);
  std::chrono::milliseconds licence_round = std::chrono::seconds(3);

  // The defaults, with the owner lookup's raised by KELVO_TEST_OWNER_LOOKUP_SECONDS in a build
  // with the tests: a lookup reads every process of the machine, and a loaded machine running
  // the suite may take longer than the defaults allow. Shipped builds read no such setting.
  static InventoryLimits standard();
};

// The engine's models, none when the port does not answer as that engine. With an expected
// image, each Ollama model's licence is fetched (4 at once, the licence round for all) over a
// connection whose owner is checked again while it is open.
Task<std::optional<std::vector<kelvo_agent_core::protocol::EngineModel>>> ollama_inventory(
    std::optional<std::string> expected_image, OwnerLookup lookup, std::uint16_t port,
    boost::asio::any_io_executor blocking, InventoryLimits limits = {});
Task<std::optional<std::vector<kelvo_agent_core::protocol::EngineModel>>> lm_studio_inventory(
    std::uint16_t port);

// The verdict on one port's owner: an engine image, or a refusal's reason with the image seen.
struct EngineOwner {
  bool engine = false;
  std::string_view reason;
  std::optional<std::string> image;

  friend bool operator==(const EngineOwner&, const EngineOwner&) = default;
};

// Refusal verdicts per port, reused for 60 s so a foreign listener is not looked up every beat.
class OwnerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit OwnerCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  std::optional<EngineOwner> fresh(std::uint16_t port) const;
  void forget(std::uint16_t port);
  void remember(std::uint16_t port, EngineOwner verdict);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::pair<EngineOwner, std::chrono::steady_clock::time_point>> entries_;
};

struct EngineRefusal {
  std::string_view engine;
  std::uint16_t port = 0;
  std::optional<std::string> image;
  std::string_view reason;
};

struct DiscoveredEngine {
  std::string_view engine;
  std::uint16_t port = 0;
  std::string image;
  std::vector<kelvo_agent_core::protocol::EngineModel> models;
};

struct DiscoveryOutcome {
  std::vector<DiscoveredEngine> engines;
  std::vector<EngineRefusal> refusals;
};

struct DiscoveryContext {
  std::vector<std::uint16_t> ollama_ports;
  std::vector<std::uint16_t> lm_studio_ports;
  std::vector<std::uint16_t> skipped;
  OwnerLookup lookup;
  OwnerCache* cache = nullptr;
  // Where the owner lookups run; empty: on the calling thread.
  boost::asio::any_io_executor blocking = {};
  InventoryLimits limits = {};

  // The class table's ports, the system lookup, the standard limits and no cache.
  static DiscoveryContext standard(std::vector<std::uint16_t> skipped,
                                   boost::asio::any_io_executor blocking);
};

Task<void> discover_engine(std::string_view engine, std::span<const std::uint16_t> ports,
                           std::span<const std::string_view> images,
                           const DiscoveryContext& context, DiscoveryOutcome& outcome);
Task<DiscoveryOutcome> discover(const DiscoveryContext& context);

struct EngineOffer {
  std::vector<kelvo_agent_core::protocol::EngineModel> models;
  std::vector<std::pair<std::string, std::uint16_t>> ports;
  // The fields of "engine-models-discovered"; the daemon decides when to emit them.
  boost::json::object event;
};

// None when the policy cannot be loaded or "engineModels" is not true: then nothing is probed.
Task<std::optional<EngineOffer>> discover_offer(std::filesystem::path policy_path,
                                                std::vector<std::uint16_t> door_ports,
                                                OwnerCache& cache,
                                                boost::asio::thread_pool* blocking);

// The "engine-models-preview" answer: discovery as the daemon would run it now, skipping the
// ports the door wants under `policy`, with no cache. Its owner lookups run on `blocking`.
Task<boost::json::object> engine_models_preview(
    std::shared_ptr<const contribution::PolicyReading> policy,
    boost::asio::any_io_executor blocking);

// "from" and "refused" as the event and the preview show them.
boost::json::array engines_json(const DiscoveryOutcome& outcome);
boost::json::array refusals_json(const DiscoveryOutcome& outcome, bool with_image);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::engine_door
