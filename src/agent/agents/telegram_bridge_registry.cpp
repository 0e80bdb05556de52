#include <cerrno>

#include "agent/agents/agents.hpp"
#include "agent/agents/registry_file.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::telegram_bridge {
namespace {

namespace fs = std::filesystem;

fs::path bridges_dir(const fs::path& state_dir) { return state_dir / "bridges"; }

// A missing file is already removed.
std::expected<void, std::error_code> remove_file(const fs::path& path) {
  if (auto removed = kelvo_support::file_access::remove_file(path); !removed) {
    const int code = removed.error().sys_errno != 0 ? removed.error().sys_errno : EIO;
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  return {};
}

}  // namespace

std::expected<kelvo_support::writer_lock::Held, kelvo_support::writer_lock::Unheld> hold_registry(
    const fs::path& state_dir) {
  return kelvo_support::writer_lock::hold(bridges_dir(state_dir) / "telegram.json");
}

std::expected<std::optional<TelegramBridgeRegistry>, std::string> load_registry(
    const fs::path& state_dir) {
  return agents::load_registry_file<TelegramBridgeRegistry>(
      bridges_dir(state_dir) / "telegram.json", kMaxRegistryBytes, "a bridge registry",
      kRegistrySchema);
}

std::optional<TelegramBridgeRegistry> read_registry(const fs::path& state_dir) {
  auto loaded = load_registry(state_dir);
  return loaded ? std::move(*loaded) : std::nullopt;
}

std::expected<void, std::error_code> write_registry(const fs::path& state_dir,
                                                    const TelegramBridgeRegistry& registry) {
  const auto text =
      kelvo_support::json::write_indented(kelvo_support::json::to_value(registry), false);
  return agents::replace_whole(bridges_dir(state_dir), "telegram.json", text);
}

std::vector<kelvo_support::Uuid> bridged_threads(const fs::path& state_dir) {
  std::vector<kelvo_support::Uuid> threads;
  if (const auto registry = read_registry(state_dir)) {
    for (const auto& pair : registry->pairs) threads.push_back(pair.thread_id);
  }
  return threads;
}

std::expected<void, std::error_code> delete_token(const fs::path& state_dir) {
  return remove_file(bridges_dir(state_dir) / "telegram-token-secret.json");
}

void remove_door(const fs::path& state_dir) {
  (void)agents::update_registry(state_dir, [](agents::AgentRegistry& registry) {
    return std::erase_if(registry.doors, [](const agents::AgentDoor& door) {
             return door.handle == agents::kBridgeHandle;
           }) > 0;
  });
}

// The token file is a secret in the clear and the door names a bridge that is going: both go
// even when the registry cannot be read, so decommission never leaves them behind.
std::expected<bool, std::error_code> forget(const fs::path& state_dir) {
  const bool had_registry = read_registry(state_dir).has_value();
  const auto token_removed = delete_token(state_dir);
  std::expected<void, std::error_code> registry_removed;
  if (had_registry) {
    const auto held = hold_registry(state_dir);
    if (held) {
      registry_removed = remove_file(bridges_dir(state_dir) / "telegram.json");
    } else {
      registry_removed = std::unexpected(held.error().code());
    }
  }
  remove_door(state_dir);
  if (!registry_removed) return std::unexpected(registry_removed.error());
  if (!token_removed) return std::unexpected(token_removed.error());
  return had_registry;
}

}  // namespace kelvo_agent::telegram_bridge
