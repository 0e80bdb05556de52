#include "agent/lanes/lane_documents.hpp"

#include <boost/json/value.hpp>
#include <cerrno>

#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::lane_documents {
namespace {

namespace fs = std::filesystem;
namespace text = kelvo_support::text;
namespace file_access = kelvo_support::file_access;

constexpr std::uint64_t kLaneOriginMaxBytes = 512;

LaneDocumentError failed(std::string message) {
  return {LaneErrorKind::Failed, std::move(message)};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool holds_white_space(std::string_view utf8) {
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto c = text::decode_next(utf8, at);
    if (!c) return true;
    if (white_space(*c)) return true;
  }
  return false;
}

std::string read_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// Nothing when the file does not exist.
std::expected<std::optional<std::string>, LaneDocumentError> installed_origin(
    const fs::path& path) {
  const std::string where = path.string() + ": ";
  auto read = file_access::read_file(path, {.max_bytes = kLaneOriginMaxBytes});
  if (!read) {
    if (read.error().kind == file_access::FileError::NotFound) return std::nullopt;
    if (file_access::refused(read.error())) {
      return std::unexpected(failed(where + "not a file of at most 512 bytes"));
    }
    return std::unexpected(failed(where + read_error_text(read.error().sys_errno)));
  }
  const std::string& content = *read;
  if (!text::valid_utf8(content)) {
    return std::unexpected(failed(where + "stream did not contain valid UTF-8"));
  }
  const std::string_view trimmed = text::trim(content);
  if (trimmed.empty() || holds_white_space(trimmed)) {
    return std::unexpected(failed(where + "does not hold one origin"));
  }
  return std::string(trimmed);
}

// The staged document is checked against what the lane signed afterwards; the bound keeps a
// file swapped in meanwhile from being read without end.
std::expected<std::string, std::string> read_staged(const fs::path& path) {
  auto read = file_access::read_file(path, {.max_bytes = kLaneDocumentLimit});
  if (!read) {
    if (file_access::refused(read.error())) {
      return std::unexpected(path.string() + ": " + file_access::describe(read.error()));
    }
    return std::unexpected(read_error_text(read.error().sys_errno));
  }
  return std::move(*read);
}

}  // namespace

std::string_view origin_source_word(OriginSource source) {
  switch (source) {
    case OriginSource::DocumentsEnvironment:
      return "documents-environment";
    case OriginSource::UpdateEnvironment:
      return "update-environment";
    case OriginSource::InstalledFile:
      break;
  }
  return "installed-file";
}

std::optional<std::string> counted(const kelvo_support::environment::EnvLookup& environment,
                                   std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty() || !text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<Lane, LaneDocumentError> resolve_lane(const LaneSources& sources) {
  Lane lane;
  std::string origin_text;
  std::string source_name;
  if (auto documents = counted(sources.environment, "KELVO_LANE_DOCUMENTS_ORIGIN")) {
    origin_text = std::move(*documents);
    lane.origin_source = OriginSource::DocumentsEnvironment;
    source_name = "KELVO_LANE_DOCUMENTS_ORIGIN";
  } else if (auto updates = counted(sources.environment, "KELVO_UPDATE_ORIGIN")) {
    origin_text = std::move(*updates);
    lane.origin_source = OriginSource::UpdateEnvironment;
    source_name = "KELVO_UPDATE_ORIGIN";
  } else {
    auto installed = installed_origin(sources.lane_origin_file);
    if (!installed) return std::unexpected(installed.error());
    if (!*installed) {
      return std::unexpected(LaneDocumentError{
          LaneErrorKind::Unconfigured,
          "no lane origin (KELVO_LANE_DOCUMENTS_ORIGIN and KELVO_UPDATE_ORIGIN are unset, and "
          "the package installed no lane-origin)"});
    }
    origin_text = std::move(**installed);
    lane.origin_source = OriginSource::InstalledFile;
    source_name = "the installed lane-origin";
  }
  auto url = update::parse_absolute_url(origin_text);
  if (!url) return std::unexpected(failed(source_name + " is not a URL: " + url.error()));
  lane.origin = std::move(*url);
  std::optional<fs::path> launch_time;
  if (auto root = counted(sources.environment, "KELVO_UPDATE_TRUSTED_ROOT_PATH")) {
    launch_time = fs::path(*root);
  }
  auto anchor = update::resolve_trust_anchor(launch_time, sources.installed_root);
  if (!anchor) {
    const auto kind = anchor.error().kind() == update::UpdateErrorKind::TrustAnchorUnconfigured
                          ? LaneErrorKind::Unconfigured
                          : LaneErrorKind::Failed;
    return std::unexpected(LaneDocumentError{kind, anchor.error().message()});
  }
  lane.trust_anchor = std::move(*anchor);
  lane.allow_insecure_loopback = sources.environment("KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK") ==
                                 std::optional<std::string>("1");
  return lane;
}

std::expected<update::UpdateClient, update::UpdateError> lane_client(
    const Lane& lane, const fs::path& metadata, const fs::path& staging,
    std::uint64_t max_target_bytes, update::MetadataDurabilityObserver durability) {
  auto config = update::UpdateClientConfig::for_download_lane(lane.origin, lane.trust_anchor.bytes,
                                                              metadata, staging, max_target_bytes,
                                                              lane.allow_insecure_loopback);
  if (!config) return std::unexpected(config.error());
  return update::UpdateClient::create(std::move(*config), nullptr, std::move(durability));
}

boost::json::object lane_description(const Lane& lane) {
  return boost::json::object{
      {"origin", lane.origin},
      {"originSource", origin_source_word(lane.origin_source)},
      {"rootSha256", lane.trust_anchor.sha256},
      {"rootSource", lane.trust_anchor.source == update::TrustAnchorSource::LaunchTimePath
                         ? "env-path"
                         : "installed-file"}};
}

std::expected<PackageClient, LaneDocumentError> package_client(
    const fs::path& metadata, const fs::path& staging, std::uint64_t max_target_bytes,
    const LaneSources& sources, update::MetadataDurabilityObserver durability) {
  auto lane = resolve_lane(sources);
  if (!lane) return std::unexpected(lane.error());
  auto client = lane_client(*lane, metadata, staging, max_target_bytes, std::move(durability));
  if (!client) return std::unexpected(failed(client.error().message()));
  return PackageClient{std::move(*client), lane_description(*lane)};
}

std::expected<void, std::string> ensure_private_directory(const fs::path& path) {
  auto made = file_access::make_directory(path, {.mode = 0700});
  if (made) return {};
  if (made.error().kind == file_access::FileError::DirectoryNotReal) {
    return std::unexpected(path.string() + " is not a real directory");
  }
  return std::unexpected(read_error_text(made.error().sys_errno));
}

std::expected<std::string, SmallFileFailure> read_small_file(const fs::path& path,
                                                             std::uint64_t max_bytes) {
  auto read = file_access::read_file(path, {.max_bytes = static_cast<std::size_t>(max_bytes)});
  if (read) return std::move(*read);
  if (read.error().kind == file_access::FileError::NotFound) {
    return std::unexpected(SmallFileFailure{SmallFileError::Missing, ENOENT});
  }
  if (file_access::refused(read.error())) {
    return std::unexpected(SmallFileFailure{SmallFileError::NotSmallFile, 0});
  }
  return std::unexpected(SmallFileFailure{SmallFileError::System, read.error().sys_errno});
}

std::expected<void, std::string> replace_file(const fs::path& directory, std::string_view name,
                                              std::string_view content) {
  const fs::path target = directory / name;
  auto written =
      kelvo_support::private_file::write_durable(target, content, {.directory_may_be_link = true});
  if (!written) {
    return std::unexpected(target.string() + ": " + read_error_text(written.error().sys_errno));
  }
  return {};
}

std::expected<std::string, LaneDocumentError> fetch_from(
    const fs::path& state_directory, std::string_view target, const Lane& lane,
    const std::atomic<bool>* abandon, update::MetadataDurabilityObserver durability) {
  const fs::path commons = state_directory / "commons";
  const fs::path metadata = commons / "metadata";
  const fs::path staging = commons / "staging";
  for (const fs::path& directory : {commons, metadata, staging}) {
    if (auto made = ensure_private_directory(directory); !made) {
      return std::unexpected(failed(std::move(made.error())));
    }
  }
  auto client = lane_client(lane, metadata, staging, kLaneDocumentLimit, std::move(durability));
  if (!client) return std::unexpected(failed(client.error().message()));
  auto staged = client->fetch_verified_target(target, abandon);
  if (!staged) {
    const auto kind = staged.error().kind() == update::UpdateErrorKind::TargetNotFound
                          ? LaneErrorKind::Absent
                          : LaneErrorKind::Failed;
    return std::unexpected(LaneDocumentError{kind, staged.error().message()});
  }
  auto bytes = read_staged(staged->path);
  (void)file_access::remove_file(staged->path);
  if (!bytes) return std::unexpected(failed(std::move(bytes.error())));
  if (bytes->size() != staged->size_bytes || update::sha256_hex(*bytes) != staged->sha256) {
    return std::unexpected(failed("the staged document disagrees with what the lane signed"));
  }
  return std::move(*bytes);
}

std::expected<std::string, LaneDocumentError> fetch_lane_document(
    const fs::path& state_directory, std::string_view target, const LaneSources& sources,
    const std::atomic<bool>* abandon, update::MetadataDurabilityObserver durability) {
  auto lane = resolve_lane(sources);
  if (!lane) return std::unexpected(lane.error());
  return fetch_from(state_directory, target, *lane, abandon, std::move(durability));
}

bool valid_target(std::string_view candidate) {
  // A leading "-" is an option the command does not have, never a target to fetch.
  if (candidate.empty() || candidate.size() > 256 || candidate.front() == '/' ||
      candidate.front() == '-' || candidate.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : candidate) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '/' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::expected<fs::path, std::error_code> make_scratch_directory(std::string_view prefix) {
  std::error_code ec;
  const fs::path temporary = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  std::string id = kelvo_support::Uuid::generate_v4().to_string();
  std::erase(id, '-');
  const fs::path path = temporary / (std::string(prefix) + id);
  auto made = kelvo_support::file_access::make_directory(
      path, {.mode = 0700, .parents = false, .fresh = true});
  if (!made)
    return std::unexpected(std::error_code(made.error().sys_errno, std::generic_category()));
  return path;
}

std::expected<fs::path, std::error_code> scratch_directory() {
  return make_scratch_directory("lumaveste-lane-document-");
}

CommandResult command(const std::vector<std::string>& arguments, const LaneSources& sources) {
  if (arguments.size() != 1 || !valid_target(arguments.front())) {
    return {std::nullopt,
            "usage: lumaveste-agent lane-document <target>, e.g. "
            "channels/pilot/all/all/commons.json"};
  }
  const std::string& target = arguments.front();
  boost::json::object record{
      {"schemaVersion", "kelvo.lane-document-check/1"}, {"target", target}, {"verified", false}};
  auto print = [&] { return kelvo_support::json::write_sorted(record); };
  auto lane = resolve_lane(sources);
  if (!lane) {
    record["unconfigured"] = lane.error().kind == LaneErrorKind::Unconfigured;
    record["error"] = lane.error().message;
    return {print(), lane.error().message};
  }
  record["lane"] = lane_description(*lane);
  std::expected<std::string, LaneDocumentError> document;
  if (auto scratch = scratch_directory()) {
    document = fetch_from(*scratch, target, *lane);
    (void)file_access::remove_tree(*scratch);
  } else {
    document = std::unexpected(
        failed("the verb's scratch datastore could not be made: " + scratch.error().message()));
  }
  if (!document) {
    record["absent"] = document.error().kind == LaneErrorKind::Absent;
    record["unconfigured"] = false;
    record["error"] = document.error().message;
    return {print(), document.error().message};
  }
  record["verified"] = true;
  record["bytes"] = document->size();
  record["sha256"] = update::sha256_hex(*document);
  return {print(), std::nullopt};
}

}  // namespace kelvo_agent::lane_documents
