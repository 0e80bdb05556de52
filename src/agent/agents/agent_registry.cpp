#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "agent/agents/agents.hpp"
#include "agent/agents/registry_file.hpp"
#include "agent/host/contribution.hpp"
#include "agent_core/message/message.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::agents {
namespace {

namespace fs = std::filesystem;
using kelvo_support::Uuid;

std::string hex_of(const Uuid& device) { return kelvo_support::hex::encode(device.bytes()); }

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<void, std::error_code> replace_whole(const fs::path& directory, std::string_view name,
                                                   std::string_view text) {
  namespace pf = kelvo_support::private_file;
  if (auto made = kelvo_support::file_access::make_directory(directory, {.mode = 0700}); !made) {
    const int code = made.error().sys_errno != 0 ? made.error().sys_errno : EIO;
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  if (auto written = pf::write_atomic(directory / name, text); !written) {
    if (pf::past_deadline(written.error())) return std::unexpected(pf::past_deadline_code());
    const int code = written.error().sys_errno != 0 ? written.error().sys_errno : EIO;
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  return {};
}

constexpr std::size_t kAgentRegistryReadBound = 4 * 1024 * 1024;

std::expected<AgentRegistry, std::string> load_registry(const fs::path& state_dir) {
  auto loaded = load_registry_file<AgentRegistry>(state_dir / "agents" / "registry.json",
                                                  kAgentRegistryReadBound, "an agent registry",
                                                  kRegistrySchema);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded).value_or(AgentRegistry{});
}

AgentRegistry read_registry(const fs::path& state_dir) {
  return load_registry(state_dir).value_or(AgentRegistry{});
}

std::expected<void, std::error_code> write_registry(const fs::path& state_dir,
                                                    const AgentRegistry& registry) {
  const auto text =
      kelvo_support::json::write_indented(kelvo_support::json::to_value(registry), false);
  return replace_whole(state_dir / "agents", "registry.json", text);
}

std::expected<void, RegistryFailure> update_registry(
    const fs::path& state_dir, const std::function<bool(AgentRegistry&)>& change) {
  const auto held = kelvo_support::writer_lock::hold(state_dir / "agents" / "registry.json");
  if (!held) {
    return std::unexpected(RegistryFailure{false, held.error().message(), true});
  }
  auto registry = load_registry(state_dir);
  if (!registry) return std::unexpected(RegistryFailure{true, std::move(registry.error())});
  if (!change(*registry)) return {};
  if (auto written = write_registry(state_dir, *registry); !written) {
    const bool busy = kelvo_support::private_file::is_past_deadline(written.error());
    return std::unexpected(RegistryFailure{false, written.error().message(), busy});
  }
  return {};
}

std::string agent_address(std::string_view handle, const Uuid& device) {
  return std::string(handle) + "@" + hex_of(device).substr(0, 8);
}

std::optional<ParsedAddress> parse_address(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto handle = address.substr(0, at);
  const auto digits = address.substr(at + 1);
  if (!kelvo_agent_core::message::message_handle_valid(handle)) return std::nullopt;
  if (digits.size() != 8 || !std::ranges::all_of(digits, hex_digit)) return std::nullopt;
  return ParsedAddress{std::string(handle), kelvo_support::text::ascii_lower(digits)};
}

std::expected<Uuid, std::string> resolve_directory_device(
    const std::vector<kelvo_agent_core::protocol::AgentDirectoryEntry>& entries,
    std::string_view handle, std::string_view device_prefix) {
  std::optional<Uuid> found;
  for (const auto& entry : entries) {
    if (!hex_of(entry.node_id).starts_with(device_prefix)) continue;
    if (std::ranges::find(entry.handles, handle) == entry.handles.end()) continue;
    if (found) {
      return std::unexpected(
          "more than one device in this pool answers to that address; name the device");
    }
    found = entry.node_id;
  }
  if (!found) return std::unexpected("no device in this pool's directory answers to that address");
  return *found;
}

std::string pair_key(const Uuid& a, const Uuid& b) {
  const auto& low = a < b ? a : b;
  const auto& high = a < b ? b : a;
  return low.to_string() + ":" + high.to_string();
}

std::optional<std::vector<std::string>> published_handles(const fs::path& state_dir,
                                                          const fs::path& policy_path) {
  const auto policy = contribution::load_current_policy(policy_path);
  if (!policy || policy->agent_messaging_inbound != contribution::AgentInboundRail::MyDevices) {
    return std::nullopt;
  }
  std::vector<std::string> handles;
  for (const auto& door : read_registry(state_dir).doors) {
    if (door.accepts_messages && handles.size() < kMaxDoors) handles.push_back(door.handle);
  }
  if (handles.empty()) return std::nullopt;
  return handles;
}

}  // namespace kelvo_agent::agents
