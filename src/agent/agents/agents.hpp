#pragma once

// Agent doors of this device: the registry file, addresses across the pool, and the "agents-"
// control verbs that hold doors and queue messages to doors on the owner's other devices.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {
class ControlState;
}

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::agents {

inline constexpr std::string_view kRegistrySchema = "kelvo.agent-registry/1";
// The Telegram bridge's own door; nobody else may register it.
inline constexpr std::string_view kBridgeHandle = "telegram";
inline constexpr std::size_t kMaxDoors = 16;

struct AgentDoor {
  std::string handle;
  std::string door_kind;
  bool accepts_messages = false;
  std::vector<std::string> accepts_from;
  std::string registered_at;

  friend bool operator==(const AgentDoor&, const AgentDoor&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentDoor;
    return record<R>(
        "AgentDoor", UnknownKeys::Refuse, required("handle", &R::handle),
        required("doorKind", &R::door_kind), required("acceptsMessages", &R::accepts_messages),
        defaulted("acceptsFrom", &R::accepts_from), required("registeredAt", &R::registered_at));
  }
};

struct AgentRegistry {
  std::string schema_version{kRegistrySchema};
  std::vector<AgentDoor> doors;

  friend bool operator==(const AgentRegistry&, const AgentRegistry&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentRegistry;
    return record<R>("AgentRegistry", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), defaulted("doors", &R::doors));
  }
};

// The "agents" body of a control request.
struct AgentsBody {
  std::optional<std::string> handle;
  std::optional<std::string> door_kind;
  std::optional<bool> accepts_messages;
  std::optional<std::vector<std::string>> accepts_from;
  std::optional<std::string> to;
  std::optional<kelvo_support::Uuid> recipient_device_id;
  std::optional<kelvo_support::Uuid> thread_id;
  std::optional<std::string> text_path;
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> limit;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentsBody;
    constexpr auto omit = WhenNone::Omit;
    return record<R>("AgentsBody", UnknownKeys::Refuse, optional("handle", &R::handle, omit),
                     optional("doorKind", &R::door_kind, omit),
                     optional("acceptsMessages", &R::accepts_messages, omit),
                     optional("acceptsFrom", &R::accepts_from, omit), optional("to", &R::to, omit),
                     optional("recipientDeviceId", &R::recipient_device_id, omit),
                     optional("threadId", &R::thread_id, omit),
                     optional("textPath", &R::text_path, omit), optional("after", &R::after, omit),
                     optional("limit", &R::limit, omit));
  }
};

// The registry (an empty one when there is no file), or why the file there cannot be taken,
// naming it.
std::expected<AgentRegistry, std::string> load_registry(const std::filesystem::path& state_dir);
// As `load_registry`, with a file that cannot be taken read as an empty registry: for the readers
// that publish or look up, never for a writer.
AgentRegistry read_registry(const std::filesystem::path& state_dir);
// Replaces the file whole (0600, inside "agents", 0700). A writer that changes what it read goes
// through `update_registry` instead.
std::expected<void, std::error_code> write_registry(const std::filesystem::path& state_dir,
                                                    const AgentRegistry& registry);
struct RegistryFailure {
  // The file there cannot be taken: it is left as it is, never replaced by a registry made
  // without its doors.
  bool unreadable = false;
  std::string text;
  // Another writer of this process was still at work on it for as long as the caller waits, or
  // the caller's time ran out before the write was committed: nothing was changed.
  bool busy = false;
};
// Reads, changes and writes the registry as one writer: nobody else in this process writes it
// meanwhile, so no change is lost. `change` returns false to leave the file as it was.
std::expected<void, RegistryFailure> update_registry(
    const std::filesystem::path& state_dir, const std::function<bool(AgentRegistry&)>& change);

// The registries' write: `directory` is made and set to 0700, then `name` (0600) is replaced
// whole through a temporary name of this writer's own and a rename, and the directory is synced.
// A write given up at its caller's commit deadline fails with the private file's past-deadline
// code.
std::expected<void, std::error_code> replace_whole(const std::filesystem::path& directory,
                                                   std::string_view name, std::string_view text);

std::string agent_address(std::string_view handle, const kelvo_support::Uuid& device);

struct ParsedAddress {
  std::string handle;
  std::string device_prefix;  // eight lowercase hex digits
};
std::optional<ParsedAddress> parse_address(std::string_view address);

// The one device of the directory that answers to the address, or the refusal sentence.
std::expected<kelvo_support::Uuid, std::string> resolve_directory_device(
    const std::vector<kelvo_agent_core::protocol::AgentDirectoryEntry>& entries,
    std::string_view handle, std::string_view device_prefix);

std::string pair_key(const kelvo_support::Uuid& a, const kelvo_support::Uuid& b);

// The handles the heartbeat publishes: doors that accept messages, while the policy lets other
// devices reach this one; none when nothing qualifies.
std::optional<std::vector<std::string>> published_handles(const std::filesystem::path& state_dir,
                                                          const std::filesystem::path& policy_path);

// False when the raw body is not a closed AgentsBody; null reads as no body.
bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<AgentsBody>& out);

boost::json::object respond(std::string_view verb, const std::optional<AgentsBody>& body,
                            control::ControlState& state, const std::filesystem::path& policy_path);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::agents
