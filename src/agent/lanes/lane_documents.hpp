#pragma once

// The lane an install reads (origin and trusted root), the clients built for it, and the one
// verified reader of signed lane documents.

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent_core/update/update_client.hpp"
#include "support/environment.hpp"

namespace kelvo_agent::lane_documents {

namespace update = kelvo_agent_core::update;

// Where a lane is read from; tests point these elsewhere.
struct LaneSources {
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::filesystem::path lane_origin_file = "/usr/lib/lumaveste/lane-origin";
  std::filesystem::path installed_root = "/usr/lib/lumaveste/update-root.json";
};

enum class OriginSource : std::uint8_t { DocumentsEnvironment, UpdateEnvironment, InstalledFile };
// "documents-environment", "update-environment", "installed-file".
std::string_view origin_source_word(OriginSource source);

struct Lane {
  std::string origin;  // an absolute URL in its serialised form
  update::TrustAnchor trust_anchor;
  bool allow_insecure_loopback = false;
  OriginSource origin_source = OriginSource::InstalledFile;
};

enum class LaneErrorKind : std::uint8_t { Unconfigured, Absent, Failed };

struct LaneDocumentError {
  LaneErrorKind kind = LaneErrorKind::Failed;
  std::string message;
  friend bool operator==(const LaneDocumentError&, const LaneDocumentError&) = default;
};

inline constexpr std::uint64_t kLaneDocumentLimit = 1'048'576;

// A value that counts: set, valid UTF-8 and not empty.
std::optional<std::string> counted(const kelvo_support::environment::EnvLookup& environment,
                                   std::string_view name);

std::expected<Lane, LaneDocumentError> resolve_lane(const LaneSources& sources = {});

// `durability`, when given, is told of each trusted metadata file that may not survive a crash.
std::expected<update::UpdateClient, update::UpdateError> lane_client(
    const Lane& lane, const std::filesystem::path& metadata, const std::filesystem::path& staging,
    std::uint64_t max_target_bytes, update::MetadataDurabilityObserver durability = {});

// {"origin", "originSource", "rootSha256", "rootSource"}.
boost::json::object lane_description(const Lane& lane);

struct PackageClient {
  update::UpdateClient client;
  boost::json::object lane;
};
std::expected<PackageClient, LaneDocumentError> package_client(
    const std::filesystem::path& metadata, const std::filesystem::path& staging,
    std::uint64_t max_target_bytes, const LaneSources& sources = {},
    update::MetadataDurabilityObserver durability = {});

// The verified bytes of one lane document; its TUF state stays under "commons".
std::expected<std::string, LaneDocumentError> fetch_lane_document(
    const std::filesystem::path& state_directory, std::string_view target,
    const LaneSources& sources = {}, const std::atomic<bool>* abandon = nullptr,
    update::MetadataDurabilityObserver durability = {});
std::expected<std::string, LaneDocumentError> fetch_from(
    const std::filesystem::path& state_directory, std::string_view target, const Lane& lane,
    const std::atomic<bool>* abandon = nullptr, update::MetadataDurabilityObserver durability = {});

// Creates the directory with its parents when its status cannot be read, refuses anything that
// is not a real directory, then sets its mode to 0700.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path);

enum class SmallFileError : std::uint8_t { Missing, NotSmallFile, System };
struct SmallFileFailure {
  SmallFileError kind = SmallFileError::System;
  int sys_errno = 0;  // for System
};
// A regular file of at most `max_bytes` when looked at, read without following a final symbolic
// link; reading stops once more than `max_bytes` have arrived.
std::expected<std::string, SmallFileFailure> read_small_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// Replaces directory/name through a mode-0600 staging sibling that is synced, then renamed over
// it, so a crash leaves the old file or the new one whole. Failures read "<target>: <cause>".
std::expected<void, std::string> replace_file(const std::filesystem::path& directory,
                                              std::string_view name, std::string_view content);

bool valid_target(std::string_view text);

// A new mode-0700 directory "<prefix><32 hex digits>" in the system's temporary directory.
std::expected<std::filesystem::path, std::error_code> make_scratch_directory(
    std::string_view prefix);
std::expected<std::filesystem::path, std::error_code> scratch_directory();

// What a command printed, and the error it ends with.
struct CommandResult {
  std::optional<std::string> line;
  std::optional<std::string> error;
};

// `lane-document <target>`: one "kelvo.lane-document-check/1" record.
CommandResult command(const std::vector<std::string>& arguments, const LaneSources& sources = {});

}  // namespace kelvo_agent::lane_documents
