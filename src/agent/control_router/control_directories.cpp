#include "agent/control/control_directories.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "agent/agents/messages.hpp"
#include "agent/control/control.hpp"
#include "agent/host/contribution.hpp"
#include "agent/theater/handoff_broker.hpp"
#include "agent/tools/tools_live.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::control {
namespace {

namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;
using Clock = std::chrono::steady_clock;

// A hand-off needs a directory the hub sent recently; an older one may name nodes that left.
constexpr auto kDestinationsFreshFor = std::chrono::seconds(90);

// Oldest first; a full queue refuses and drops the newcomer.
template <class Entry>
class BoundedQueue {
 public:
  bool push(Entry entry) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kRequestQueueLimit) return false;
    entries_.push_back(std::move(entry));
    return true;
  }
  std::vector<Entry> copy() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

struct Destinations {
  Clock::time_point stored_at;
  std::vector<Uuid> nodes;
};

// Nodes listed exactly once, other than this one, ascending by their bytes.
std::vector<Uuid> destinations_of(const std::vector<protocol::AgentDirectoryEntry>& entries,
                                  const Uuid& own_node) {
  std::map<Uuid, std::size_t> listed;
  for (const auto& entry : entries) ++listed[entry.node_id];
  std::vector<Uuid> nodes;
  for (const auto& [node, count] : listed) {
    if (count == 1 && node != own_node) nodes.push_back(node);
  }
  return nodes;
}

}  // namespace

struct ControlDirectories {
  mutable std::mutex tools_mutex;
  std::vector<protocol::ToolDirectoryEntry> tools;
  mutable std::mutex agents_mutex;
  std::vector<protocol::AgentDirectoryEntry> agents;
  mutable std::mutex destinations_mutex;
  std::optional<Destinations> destinations;
  mutable std::mutex bots_mutex;
  std::vector<protocol::BotDefinition> bots;
  mutable std::mutex engine_models_mutex;
  std::vector<protocol::NodeEngineModels> engine_models;
  BoundedQueue<PendingSend> sends;
  std::atomic<bool> message_plane_running{false};
  tools::ToolsLive tools_live;
  Notifier tool_notifier;
  BoundedQueue<ToolCallBody> tool_calls;
  BoundedQueue<ToolResultBody> tool_results;
  mutable std::mutex read_marks_mutex;
  std::map<Uuid, std::uint64_t> read_marks;
  std::mutex pair_windows_mutex;
  std::map<std::string, std::pair<std::int64_t, std::uint32_t>, std::less<>> pair_windows;
  mutable std::mutex thread_keys_mutex;
  std::map<Uuid, kelvo_support::SecretBytes> thread_keys;
  mutable std::mutex theater_mutex;
  std::shared_ptr<theater_handoff::TheaterHandoffBroker> theater_handoff;
};

void ControlDirectoriesDeleter::operator()(ControlDirectories* directories) const {
  delete directories;
}

std::unique_ptr<ControlDirectories, ControlDirectoriesDeleter> make_control_directories() {
  return std::unique_ptr<ControlDirectories, ControlDirectoriesDeleter>(new ControlDirectories);
}

boost::json::array pool_engine_models_json(const std::vector<protocol::NodeEngineModels>& entries) {
  boost::json::array rendered;
  for (const auto& entry : entries) {
    boost::json::array models;
    for (const auto& model : entry.models) models.push_back(kelvo_support::json::to_value(model));
    rendered.push_back(boost::json::object{{"nodeId", entry.node_id.to_string()},
                                           {"offeredAt", entry.offered_at},
                                           {"models", std::move(models)}});
  }
  return rendered;
}

UpdatesView ControlState::updates_view() const {
  auto copy = snapshot();
  return UpdatesView{std::move(copy.updates), std::move(copy.software)};
}

std::vector<protocol::ToolDirectoryEntry> ControlState::tool_directory() const {
  std::lock_guard lock(directories_->tools_mutex);
  return directories_->tools;
}

void ControlState::set_tool_directory(std::vector<protocol::ToolDirectoryEntry> entries) {
  std::lock_guard lock(directories_->tools_mutex);
  directories_->tools = std::move(entries);
}

std::vector<protocol::AgentDirectoryEntry> ControlState::agent_directory() const {
  std::lock_guard lock(directories_->agents_mutex);
  return directories_->agents;
}

void ControlState::set_agent_directory(std::vector<protocol::AgentDirectoryEntry> entries) {
  {
    auto nodes = destinations_of(entries, options_.node_id);
    const auto now = options_.clock.monotonic();
    std::lock_guard lock(directories_->destinations_mutex);
    directories_->destinations = Destinations{now, std::move(nodes)};
  }
  std::lock_guard lock(directories_->agents_mutex);
  directories_->agents = std::move(entries);
}

std::vector<Uuid> ControlState::theater_destinations() const {
  if (options_.membership != Membership::Home) return {};
  const auto now = options_.clock.monotonic();
  std::lock_guard lock(directories_->destinations_mutex);
  const auto& cached = directories_->destinations;
  if (!cached || now - cached->stored_at > kDestinationsFreshFor) return {};
  return cached->nodes;
}

std::expected<std::shared_ptr<theater_handoff::TheaterHandoffBroker>, std::string>
ControlState::theater_handoff() const {
  std::lock_guard lock(directories_->theater_mutex);
  if (!directories_->theater_handoff) return std::unexpected("theater_gateway_disabled");
  return directories_->theater_handoff;
}

std::optional<std::string> ControlState::theater_operation_allowed(
    const std::filesystem::path& policy_path, const Uuid& app_token, const Uuid& device) {
  if (membership() != Membership::Home) return "theater_home_membership_required";
  if (!contribution::app_connections_allowed(policy_path)) return "app_connections_disabled";
  if (auto refused = admit_app(app_token, std::nullopt)) return refused;
  const auto destinations = theater_destinations();
  if (std::ranges::find(destinations, device) == destinations.end()) {
    return "theater_destination_unavailable";
  }
  return std::nullopt;
}

void ControlState::set_theater_handoff(
    std::shared_ptr<theater_handoff::TheaterHandoffBroker> broker) {
  std::shared_ptr<theater_handoff::TheaterHandoffBroker> replaced;
  std::lock_guard lock(directories_->theater_mutex);
  // The replaced broker is released after the lock, in case its end takes a while.
  replaced = std::exchange(directories_->theater_handoff, std::move(broker));
}

void ControlState::clear_theater_handoff(
    const std::shared_ptr<theater_handoff::TheaterHandoffBroker>& broker) {
  std::shared_ptr<theater_handoff::TheaterHandoffBroker> removed;
  std::lock_guard lock(directories_->theater_mutex);
  if (directories_->theater_handoff == broker) removed = std::move(directories_->theater_handoff);
}

void ControlState::set_bots(std::vector<protocol::BotDefinition> bots) {
  std::lock_guard lock(directories_->bots_mutex);
  directories_->bots = std::move(bots);
}

std::optional<protocol::BotDefinition> ControlState::bot(const Uuid& bot_id) const {
  std::lock_guard lock(directories_->bots_mutex);
  const auto& bots = directories_->bots;
  const auto found = std::ranges::find(bots, bot_id, &protocol::BotDefinition::bot_id);
  if (found == bots.end()) return std::nullopt;
  return *found;
}

std::vector<protocol::NodeEngineModels> ControlState::pool_engine_models() const {
  std::lock_guard lock(directories_->engine_models_mutex);
  return directories_->engine_models;
}

void ControlState::set_pool_engine_models(std::vector<protocol::NodeEngineModels> models) {
  std::lock_guard lock(directories_->engine_models_mutex);
  directories_->engine_models = std::move(models);
}

// No bridge runs in this build, so its view stays null and no stop channel is installed.
boost::json::value ControlState::bridge_view() const { return nullptr; }

void ControlState::request_bridge_stop() { set_flag(RequestFlag::BridgeStop); }

bool ControlState::queue_message_send(PendingSend send) {
  const bool queued = directories_->sends.push(std::move(send));
  if (queued) wake_.notify_one();
  return queued;
}

bool ControlState::queue_tool_call(ToolCallBody call) {
  const bool queued = directories_->tool_calls.push(std::move(call));
  if (queued) wake_.notify_one();
  return queued;
}

bool ControlState::queue_tool_result(ToolResultBody result) {
  const bool queued = directories_->tool_results.push(std::move(result));
  if (queued) wake_.notify_one();
  return queued;
}

tools::ToolsLive& ControlState::tools_live() const { return directories_->tools_live; }

Notifier& ControlState::tool_notifier() const { return directories_->tool_notifier; }

bool ControlState::message_plane_running() const {
  return directories_->message_plane_running.load();
}

void ControlState::set_message_plane_running(bool running) {
  directories_->message_plane_running.store(running);
}

std::vector<PendingSend> ControlState::pending_message_sends() const {
  return directories_->sends.copy();
}

std::vector<ToolCallBody> ControlState::pending_tool_calls() const {
  return directories_->tool_calls.copy();
}

std::vector<ToolResultBody> ControlState::pending_tool_results() const {
  return directories_->tool_results.copy();
}

void ControlState::mark_thread_read(const Uuid& thread_id, std::uint64_t sequence) {
  std::lock_guard lock(directories_->read_marks_mutex);
  auto& mark = directories_->read_marks[thread_id];
  mark = std::max(mark, sequence);
}

std::uint64_t ControlState::thread_read_mark(const Uuid& thread_id) const {
  std::lock_guard lock(directories_->read_marks_mutex);
  const auto found = directories_->read_marks.find(thread_id);
  return found == directories_->read_marks.end() ? 0 : found->second;
}

bool ControlState::admit_agent_pair(std::string_view pair, std::int64_t minute,
                                    std::uint32_t limit) {
  std::lock_guard lock(directories_->pair_windows_mutex);
  auto& windows = directories_->pair_windows;
  std::erase_if(windows, [minute](const auto& entry) { return entry.second.first != minute; });
  auto found = windows.find(pair);
  if (found == windows.end())
    found = windows.emplace(std::string(pair), std::pair{minute, 0U}).first;
  if (found->second.second >= limit) return false;
  ++found->second.second;
  return true;
}

void ControlState::set_thread_key(const Uuid& thread_id, std::span<const std::uint8_t> key) {
  std::lock_guard lock(directories_->thread_keys_mutex);
  directories_->thread_keys.insert_or_assign(
      thread_id, kelvo_support::SecretBytes(std::vector<std::uint8_t>(key.begin(), key.end())));
}

std::optional<boost::json::array> ControlState::open_thread_records(
    const Uuid& thread_id, std::span<const messages::MessageRecord> records,
    std::size_t limit) const {
  const auto mark = thread_read_mark(thread_id);
  std::lock_guard lock(directories_->thread_keys_mutex);
  const auto found = directories_->thread_keys.find(thread_id);
  if (found == directories_->thread_keys.end()) return std::nullopt;
  return messages::render_records(records, found->second.span(), mark, limit);
}

}  // namespace kelvo_agent::control
