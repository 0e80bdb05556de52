#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/uuid.hpp"

namespace kelvo_agent::control {
class ControlState;
}

// The tool door's records as read from the owner's tools file, the door's state files and the
// "tools" body of a control request, and the door's status answer.
namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::tools {

using kelvo_support::Uuid;

// The reader's sentence followed by " at line L column C" where reading stopped.
struct ReadError {
  std::string message;
};

struct SchemaProperty {
  std::string type;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> enum_values;  // each value as compact JSON text
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<std::uint64_t> max_length;
};

struct InputSchema {
  std::string type;
  std::map<std::string, SchemaProperty> properties;  // by name in byte order
  std::vector<std::string> required;
  bool additional_properties = false;
};

struct PreviewVariant {
  std::vector<std::string> argv;
};

struct ScriptTool {
  std::string name;
  std::string description;
  std::string path;
  std::string sha256;
  std::vector<std::string> argv;
  InputSchema input_schema;
  bool destructive = false;
  std::optional<PreviewVariant> preview;
  std::uint64_t timeout_seconds = 0;
};

// The tag is not compared here; the door checks it after reading.
struct ToolsFile {
  std::string schema_version;
  std::optional<std::string> device_label;
  std::vector<ScriptTool> tools;
};

struct GrantTool {
  std::string name;
  std::string kind;
  std::string digest;
};

struct ToolCaller {
  std::string kind;
  Uuid id;
};

struct ToolGrant {
  Uuid grant_id;
  GrantTool tool;
  ToolCaller caller;
  std::vector<std::string> origins;
  std::string granted_at;
  std::string card_sha256;
  std::uint32_t per_minute = 0;
  std::uint32_t per_day = 0;
  std::optional<std::string> revoked_at;
};

struct GrantsFile {
  std::string schema_version;
  std::vector<ToolGrant> grants;
};

struct AppTool {
  std::string name;
  std::string description;
  InputSchema input_schema;
  bool destructive = false;
  std::uint64_t timeout_seconds = 0;
};

struct AppOffer {
  Uuid token_id;
  std::string app_name;
  std::vector<AppTool> tools;
  std::string offered_at;
};

struct AppOffersFile {
  std::string schema_version;
  std::vector<AppOffer> apps;
};

struct DayCount {
  Uuid grant_id;
  std::string day;
  std::uint32_t count = 0;
};

struct Confirmation {
  std::string mac;
  Uuid call_id;
  std::string arguments_sha256;
  std::string caller;
  std::string tool_digest;
  std::string expires_at;
  bool used = false;
};

struct UsageFile {
  std::string schema_version;
  std::vector<DayCount> days;
  std::vector<Confirmation> confirmations;
  std::vector<Uuid> seen_calls;
};

// Every key optional; null is the same as absent, and the verbs judge what they lack.
struct ToolsBody {
  std::optional<std::string> tool_name;
  std::optional<std::string> caller_kind;
  std::optional<Uuid> caller_id;
  std::optional<std::vector<std::string>> origins;
  std::optional<bool> acknowledged;
  std::optional<std::string> card_sha256;
  std::optional<std::uint32_t> per_minute;
  std::optional<std::uint32_t> per_day;
  std::optional<Uuid> grant_id;
  std::optional<Uuid> call_id;
  std::optional<std::string> router_name;
  std::optional<std::string> arguments_path;
  std::optional<std::string> confirmation_token;
  std::optional<std::string> label;
};

// Each reads one whole JSON text; the first refusal refuses all of it.
std::expected<ToolsFile, ReadError> read_tools_file(std::string_view text);
std::expected<InputSchema, ReadError> read_input_schema(std::string_view text);
// One tool of an app's offer, from text the door made of it: the sentence comes without a
// position, which would point into that text rather than the app's.
std::expected<AppTool, std::string> read_app_tool(std::string_view text);
std::expected<GrantsFile, ReadError> read_grants_file(std::string_view text);
std::expected<AppOffersFile, ReadError> read_app_offers_file(std::string_view text);
std::expected<UsageFile, ReadError> read_usage_file(std::string_view text);
// The value under "tools" of a control request; null is no body.
std::expected<std::optional<ToolsBody>, ReadError> read_tools_body(std::string_view text);

// What the door offers on this machine, read from tools.json beside the policy file and the
// door's own files: {"deviceLabel", "scriptTools", "appTools", "grants", "errors"}, where each
// file that cannot be read leaves its sentence in "errors". Never fails.
boost::json::object status_view(const control::ControlState& state,
                                const std::filesystem::path& policy_path);

// Answers every "tools-" verb: "tools-status" is the status view with this node's id and the
// held tool directory beside it; the door serves no other verb.
boost::json::object respond(std::string_view verb, const control::ControlState& state,
                            const std::filesystem::path& policy_path);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::tools
