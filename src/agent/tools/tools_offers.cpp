#include "agent/tools/tools_offers.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cmath>
#include <set>

#include "agent/control/control.hpp"
#include "agent_core/protocol/native_job_spec.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/file_access.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/time.hpp"

namespace kelvo_agent::tools {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace private_file = kelvo_support::private_file;

// Far above what 16 tools per app under a 256 KiB body can make for any registry of apps.
constexpr std::size_t kStateFileBound = 16U << 20;
constexpr std::size_t kScriptToolsBound = 1U << 20;
constexpr std::string_view kToolShape =
    "a tool is {name, description, inputSchema, destructive?, timeoutSeconds}: ";
constexpr std::string_view kOfferNote =
    "each tool needs the owner's separate grant before any caller may use it";
constexpr std::array<std::string_view, 6> kPropertyTypes = {"string",  "number", "integer",
                                                            "boolean", "array",  "object"};

// Integral values are written as integers, so a schema reads back the way the app wrote it.
bj::value number_value(double number) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < kExact) {
    return static_cast<std::int64_t>(number);
  }
  return number;
}

bj::object property_json(const SchemaProperty& property) {
  bj::object out{{"type", property.type}};
  if (property.description) out["description"] = *property.description;
  if (property.enum_values) {
    bj::array values;
    for (const auto& text : *property.enum_values) {
      boost::system::error_code error;
      auto value = bj::parse(text, error);
      if (!error) values.push_back(std::move(value));
    }
    out["enum"] = std::move(values);
  }
  if (property.minimum) out["minimum"] = number_value(*property.minimum);
  if (property.maximum) out["maximum"] = number_value(*property.maximum);
  if (property.max_length) out["maxLength"] = *property.max_length;
  return out;
}

ToolRefusal invalid_tool(const std::string& reason) {
  return ToolRefusal{400, "app_tool_invalid", std::string(kToolShape) + reason};
}

ToolRefusal registry_unwritable(std::string_view file, const std::string& why) {
  return ToolRefusal{500, "tool_registry_unwritable",
                     std::string(file) + " cannot be kept: " + why};
}

fs::path tools_directory(const control::ControlState& state) {
  return state.state_dir() / kToolsDirectory;
}

// A file the door keeps: its record, or an empty one when it does not exist yet.
template <class File, class Read>
std::expected<File, std::string> load_state_file(const fs::path& path, Read read) {
  auto bytes = private_file::read_guarded(path, kStateFileBound);
  if (!bytes) {
    if (bytes.error().kind == private_file::FileError::NotFound) return File{};
    return std::unexpected(private_file::describe(bytes.error()));
  }
  auto file = read(*bytes);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::optional<std::string> store_state_file(const fs::path& path, const std::string& bytes) {
  const auto directory = path.parent_path();
  namespace file_access = kelvo_support::file_access;
  // One already there is left as it is; the write below judges it.
  if (auto made =
          file_access::make_directory(directory, {.mode = 0700, .parents = false, .fresh = true});
      !made && made.error().sys_errno != EEXIST) {
    return made.error().sys_errno != 0 ? kelvo_support::os_error_text(made.error().sys_errno)
                                       : file_access::describe(made.error());
  }
  auto written = private_file::write_atomic(path, bytes);
  if (!written) return private_file::describe(written.error());
  return std::nullopt;
}

// The owner's script tool names; a tools file that does not read offers none.
std::set<std::string, std::less<>> script_tool_names(const fs::path& policy_path) {
  std::set<std::string, std::less<>> names;
  if (auto file = load_tools_file(policy_path); file && *file) {
    for (const auto& tool : (*file)->tools) names.insert(tool.name);
  }
  return names;
}

// A grant on one of `names` that the app's tools no longer hold as granted.
bool grant_lapses(const ToolGrant& grant, const std::map<std::string, std::string>& old_names,
                  const std::map<std::string, std::string>& new_digests) {
  if (grant.tool.kind != kAppToolKind || !old_names.contains(grant.tool.name)) return false;
  const auto kept = new_digests.find(grant.tool.name);
  return kept == new_digests.end() || kept->second != grant.tool.digest;
}

std::map<std::string, std::string> digests_of(const std::vector<AppTool>& tools) {
  std::map<std::string, std::string> digests;
  for (const auto& tool : tools) digests.emplace(tool.name, app_tool_digest(tool));
  return digests;
}

// The grants left once the app's tools become `offered`, and how many went.
std::size_t drop_lapsed_grants(GrantsFile& grants, const std::vector<AppTool>& before,
                               const std::vector<AppTool>& offered) {
  const auto old_names = digests_of(before);
  const auto new_digests = digests_of(offered);
  return std::erase_if(grants.grants, [&](const ToolGrant& grant) {
    return grant_lapses(grant, old_names, new_digests);
  });
}

// The offer's tools, read and held to the door's limits.
ToolAnswer<std::vector<AppTool>> offered_tools(const bj::value& body) {
  const auto* object = body.if_object();
  const auto* list = object == nullptr ? nullptr : object->if_contains("tools");
  if (list == nullptr || !list->is_array()) {
    return std::unexpected(ToolRefusal{400, "app_body_invalid", "the body is { tools: [...] }"});
  }
  if (list->as_array().size() > kMaxAppTools) {
    return std::unexpected(
        ToolRefusal{400, "app_tools_too_many", "an app offers at most 16 tools"});
  }
  std::vector<AppTool> tools;
  std::set<std::string, std::less<>> names;
  for (const auto& element : list->as_array()) {
    auto tool = read_app_tool(bj::serialize(element));
    if (!tool) return std::unexpected(invalid_tool(tool.error()));
    if (auto fault = app_tool_fault(*tool)) return std::unexpected(invalid_tool(*fault));
    if (!names.insert(tool->name).second) {
      return std::unexpected(invalid_tool("the name " + tool->name + " stands twice in this offer"));
    }
    tools.push_back(std::move(*tool));
  }
  return tools;
}

std::optional<std::string> property_fault(const std::string& tool, const std::string& name,
                                          const SchemaProperty& property) {
  const auto where = "the property " + name + " of " + tool;
  if (name.empty() || name.size() > 64) return "a property name of " + tool + " is empty or over 64 bytes";
  if (std::ranges::find(kPropertyTypes, property.type) == kPropertyTypes.end()) {
    return where + " has a type other than string, number, integer, boolean, array or object";
  }
  if (property.enum_values && property.enum_values->size() > kMaxEnumValues) {
    return where + " lists more than 64 enum values";
  }
  if (property.minimum && property.maximum && *property.minimum > *property.maximum) {
    return where + " has its minimum above its maximum";
  }
  return std::nullopt;
}

}  // namespace

bj::object input_schema_json(const InputSchema& schema) {
  bj::object properties;
  for (const auto& [name, property] : schema.properties) properties[name] = property_json(property);
  bj::array required;
  for (const auto& name : schema.required) required.emplace_back(name);
  return bj::object{{"type", schema.type},
                    {"properties", std::move(properties)},
                    {"required", std::move(required)},
                    {"additionalProperties", schema.additional_properties}};
}

bj::object app_tool_json(const AppTool& tool) {
  return bj::object{{"name", tool.name},
                    {"description", tool.description},
                    {"inputSchema", input_schema_json(tool.input_schema)},
                    {"destructive", tool.destructive},
                    {"timeoutSeconds", tool.timeout_seconds}};
}

bj::object grant_json(const ToolGrant& grant) {
  bj::array origins;
  for (const auto& origin : grant.origins) origins.emplace_back(origin);
  bj::object out{
      {"grantId", grant.grant_id.to_string()},
      {"tool",
       bj::object{{"name", grant.tool.name}, {"kind", grant.tool.kind}, {"digest", grant.tool.digest}}},
      {"caller", bj::object{{"kind", grant.caller.kind}, {"id", grant.caller.id.to_string()}}},
      {"origins", std::move(origins)},
      {"grantedAt", grant.granted_at},
      {"cardSha256", grant.card_sha256},
      {"perMinute", grant.per_minute},
      {"perDay", grant.per_day}};
  if (grant.revoked_at) out["revokedAt"] = *grant.revoked_at;
  return out;
}

std::string write_app_offers_file(const AppOffersFile& file) {
  bj::array apps;
  for (const auto& offer : file.apps) {
    bj::array tools;
    for (const auto& tool : offer.tools) tools.push_back(app_tool_json(tool));
    apps.push_back(bj::object{{"tokenId", offer.token_id.to_string()},
                              {"appName", offer.app_name},
                              {"tools", std::move(tools)},
                              {"offeredAt", offer.offered_at}});
  }
  return bj::serialize(bj::object{{"schemaVersion", file.schema_version}, {"apps", std::move(apps)}});
}

std::string write_grants_file(const GrantsFile& file) {
  bj::array grants;
  for (const auto& grant : file.grants) grants.push_back(grant_json(grant));
  return bj::serialize(
      bj::object{{"schemaVersion", file.schema_version}, {"grants", std::move(grants)}});
}

std::expected<std::optional<ToolsFile>, std::string> load_tools_file(
    const fs::path& policy_path) {
  if (!policy_path.is_absolute() || !policy_path.has_relative_path()) return std::nullopt;
  const auto path = policy_path.parent_path() / kToolsFileName;
  const auto unreadable = [](const std::string& why) {
    return std::unexpected("tools.json is unreadable: " + why);
  };
  namespace file_access = kelvo_support::file_access;
  // The owner's own file, so a link there is followed; the descriptor is still checked, and a
  // FIFO at the name cannot hold up the caller.
  auto text = file_access::read_file(
      path, {.max_bytes = kScriptToolsBound, .links = file_access::Links::Follow});
  if (!text) {
    switch (text.error().kind) {
      case file_access::FileError::NotFound:
        return std::nullopt;
      case file_access::FileError::NotRegularFile:
        return unreadable("it is not a regular file");
      case file_access::FileError::TooLarge:
        return unreadable("it is larger than 1 MiB");
      default:
        return unreadable(kelvo_support::os_error_text(
            text.error().sys_errno != 0 ? text.error().sys_errno : EIO));
    }
  }
  auto file = read_tools_file(*text);
  if (!file) return std::unexpected(std::string(kToolsFileRefusal) + file.error().message);
  if (file->schema_version != kToolsFileSchema) {
    return std::unexpected(std::string(kToolsFileRefusal) + "its schemaVersion is \"" +
                           file->schema_version + "\"");
  }
  return std::optional<ToolsFile>(std::move(*file));
}

std::expected<AppOffersFile, std::string> read_app_offers(const control::ControlState& state) {
  auto offers =
      load_state_file<AppOffersFile>(tools_directory(state) / kAppOffersFileName, read_app_offers_file);
  if (!offers) return std::unexpected(std::string(kAppOffersFileName) + " cannot be read: " + offers.error());
  return offers;
}

std::expected<GrantsFile, std::string> read_grants(const control::ControlState& state) {
  auto grants = load_state_file<GrantsFile>(tools_directory(state) / kGrantsFileName, read_grants_file);
  if (!grants) return std::unexpected(std::string(kGrantsFileName) + " cannot be read: " + grants.error());
  return grants;
}

std::optional<std::string> app_tool_fault(const AppTool& tool) {
  if (!kelvo_agent_core::protocol::tool_name_is_plain(tool.name)) {
    return "the name " + tool.name +
           " is not 1 to 64 bytes of lowercase letters, digits, \".\", \"_\" and \"-\"";
  }
  if (tool.description.empty() || tool.description.size() > kMaxToolDescriptionBytes) {
    return "the description of " + tool.name + " is empty or over 1024 bytes";
  }
  const auto& schema = tool.input_schema;
  if (schema.type != "object") return "the input schema of " + tool.name + " is not of type object";
  if (schema.properties.size() > kMaxSchemaProperties) {
    return "the input schema of " + tool.name + " names more than 64 properties";
  }
  for (const auto& [name, property] : schema.properties) {
    if (auto fault = property_fault(tool.name, name, property)) return fault;
  }
  std::set<std::string_view> required;
  for (const auto& name : schema.required) {
    if (!schema.properties.contains(name) || !required.insert(name).second) {
      return "the input schema of " + tool.name + " requires " + name +
             ", which it does not name once";
    }
  }
  if (tool.timeout_seconds < 1 || tool.timeout_seconds > kMaxAppToolTimeoutSeconds) {
    return "the timeoutSeconds of " + tool.name + " is not within 1 to 600";
  }
  return std::nullopt;
}

std::string app_tool_digest(const AppTool& tool) {
  const auto text = bj::serialize(app_tool_json(tool));
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

ToolAnswer<bj::object> app_offer(control::ControlState& state, const fs::path& policy_path,
                                 const Uuid& token_id, std::string_view app_name,
                                 const bj::value& body) {
  const auto gate = state.app_gate().enter();
  if (!gate) return std::unexpected(app_tool_refusal("app_state_unavailable"));
  if (auto refused = app_tool_authority(state, policy_path, token_id)) {
    return std::unexpected(std::move(*refused));
  }
  auto tools = offered_tools(body);
  if (!tools) return std::unexpected(std::move(tools.error()));

  const auto directory = tools_directory(state);
  const auto offers_path = directory / kAppOffersFileName;
  const auto grants_path = directory / kGrantsFileName;
  // A file the door cannot read is the owner's to repair; it is never overwritten.
  auto offers = load_state_file<AppOffersFile>(offers_path, read_app_offers_file);
  if (!offers) return std::unexpected(registry_unwritable(kAppOffersFileName, offers.error()));
  auto grants = load_state_file<GrantsFile>(grants_path, read_grants_file);
  if (!grants) return std::unexpected(registry_unwritable(kGrantsFileName, grants.error()));

  auto taken = script_tool_names(policy_path);
  for (const auto& offer : offers->apps) {
    if (offer.token_id == token_id) continue;
    for (const auto& tool : offer.tools) taken.insert(tool.name);
  }
  for (const auto& tool : *tools) {
    if (taken.contains(tool.name)) {
      return std::unexpected(ToolRefusal{409, "tool_name_taken",
                                         "the name " + tool.name +
                                             " is already offered on this machine"});
    }
  }

  const auto own = std::ranges::find(offers->apps, token_id, &AppOffer::token_id);
  const std::vector<AppTool> before = own == offers->apps.end() ? std::vector<AppTool>{} : own->tools;
  const auto dropped = drop_lapsed_grants(*grants, before, *tools);
  // Grants go first: a failure after them leaves fewer grants, never a grant on a changed tool.
  if (dropped > 0) {
    grants->schema_version = std::string(kGrantsSchema);
    if (auto failed = store_state_file(grants_path, write_grants_file(*grants))) {
      return std::unexpected(registry_unwritable(kGrantsFileName, *failed));
    }
  }
  const auto count = tools->size();
  AppOffer offer{token_id, std::string(app_name), std::move(*tools),
                 kelvo_support::Timestamp::now().to_rfc3339()};
  if (own != offers->apps.end() && count > 0) {
    *own = std::move(offer);
  } else if (own != offers->apps.end()) {
    offers->apps.erase(own);
  } else if (count > 0) {
    offers->apps.push_back(std::move(offer));
  }
  offers->schema_version = std::string(kAppOffersSchema);
  if (auto failed = store_state_file(offers_path, write_app_offers_file(*offers))) {
    return std::unexpected(registry_unwritable(kAppOffersFileName, *failed));
  }

  state.emit("tool-app-offered", bj::object{{"tokenId", token_id.to_string()},
                                            {"appName", app_name},
                                            {"appNameVerified", false},
                                            {"tools", count},
                                            {"grantsDropped", dropped}});
  state.wake().notify_one();
  return bj::object{{"tools", count}, {"grantsDropped", dropped}, {"note", kOfferNote}};
}

bool forget_app(control::ControlState& state, const Uuid& token_id) {
  {
    // Nobody will answer these calls any more.
    auto& live = state.tools_live();
    std::lock_guard lock(live.mutex);
    live.apps.erase(token_id);
  }
  const auto forget_files = [&]() -> bool {
    const auto directory = tools_directory(state);
    auto offers = load_state_file<AppOffersFile>(directory / kAppOffersFileName, read_app_offers_file);
    if (!offers) return false;
    const auto own = std::ranges::find(offers->apps, token_id, &AppOffer::token_id);
    if (own == offers->apps.end()) return true;
    auto grants = load_state_file<GrantsFile>(directory / kGrantsFileName, read_grants_file);
    if (!grants) return false;
    if (drop_lapsed_grants(*grants, own->tools, {}) > 0) {
      grants->schema_version = std::string(kGrantsSchema);
      if (store_state_file(directory / kGrantsFileName, write_grants_file(*grants))) return false;
    }
    offers->apps.erase(own);
    offers->schema_version = std::string(kAppOffersSchema);
    return !store_state_file(directory / kAppOffersFileName, write_app_offers_file(*offers));
  };
  const bool forgotten = forget_files();
  state.tool_notifier().notify_all();
  return !forgotten;
}

}  // namespace kelvo_agent::tools
