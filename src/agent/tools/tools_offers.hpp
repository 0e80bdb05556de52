#pragma once

// The tools that connected apps offer on this machine: the door's "app-offers.json" and the
// owner's grants on those tools in "grants.json", both in the state directory's "tools" folder.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/tools.hpp"
#include "agent/tools/tools_live.hpp"

namespace kelvo_agent::tools {

inline constexpr std::string_view kToolsDirectory = "tools";
inline constexpr std::string_view kToolsFileName = "tools.json";
inline constexpr std::string_view kToolsFileSchema = "kelvo.tool-offers/1";
inline constexpr std::string_view kToolsFileRefusal =
    "tools.json is not a closed kelvo.tool-offers/1 record: ";
inline constexpr std::string_view kAppOffersFileName = "app-offers.json";
inline constexpr std::string_view kGrantsFileName = "grants.json";
inline constexpr std::string_view kAppOffersSchema = "kelvo.tool-app-offers/1";
inline constexpr std::string_view kGrantsSchema = "kelvo.tool-grants/1";
// The grant's word for a tool an app serves.
inline constexpr std::string_view kAppToolKind = "app";
inline constexpr std::size_t kMaxAppTools = 16;
inline constexpr std::size_t kMaxToolDescriptionBytes = 1024;
inline constexpr std::size_t kMaxSchemaProperties = 64;
inline constexpr std::size_t kMaxEnumValues = 64;
inline constexpr std::uint64_t kMaxAppToolTimeoutSeconds = 600;

// Compact JSON, keys in their declared order; absent optional keys are left out.
std::string write_app_offers_file(const AppOffersFile& file);
std::string write_grants_file(const GrantsFile& file);
boost::json::object input_schema_json(const InputSchema& schema);
boost::json::object app_tool_json(const AppTool& tool);
boost::json::object grant_json(const ToolGrant& grant);

// The owner's tools.json beside the policy file: none when there is none, else the record with
// its tag checked, or why it cannot be taken.
std::expected<std::optional<ToolsFile>, std::string> load_tools_file(
    const std::filesystem::path& policy_path);
// The door's own files, empty when not written yet, or why they cannot be read.
std::expected<AppOffersFile, std::string> read_app_offers(const control::ControlState& state);
std::expected<GrantsFile, std::string> read_grants(const control::ControlState& state);

// Why a tool is outside the door's limits, or nothing.
std::optional<std::string> app_tool_fault(const AppTool& tool);
// "sha256:" and the hex digest of the tool as the door stores it; a grant holds the tool at this.
std::string app_tool_digest(const AppTool& tool);

// An app's offer {"tools": [...]}, replacing its earlier one: answers {"tools", "grantsDropped",
// "note"}. Grants on the app's tools that the offer drops or changes go with it.
ToolAnswer<boost::json::object> app_offer(control::ControlState& state,
                                          const std::filesystem::path& policy_path,
                                          const Uuid& token_id, std::string_view app_name,
                                          const boost::json::value& body);

// The app's offer, the grants on its tools and its waiting calls are dropped, and every waiting
// poll is woken. The caller holds the app gate. True when the files could not be rewritten, so
// some of the app's tools may still stand.
bool forget_app(control::ControlState& state, const Uuid& token_id);

}  // namespace kelvo_agent::tools
