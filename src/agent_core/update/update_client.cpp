#include "agent_core/update/update_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <span>

#include "agent_core/update/lane_transport.hpp"
#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"
#include "tuf/client.hpp"
#include "tuf/names.hpp"

namespace kelvo_agent_core::update {
namespace {

namespace urls = boost::urls;
namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;

constexpr std::string_view kProbeReference = "../../publication.json";
constexpr auto kProbeLimit = std::chrono::seconds(20);
constexpr std::size_t kProbeBodyMax = 65'536;

UpdateError lane_origin(std::string_view reason) {
  return UpdateError::reason(UpdateErrorKind::InvalidLaneOrigin, reason);
}

UpdateError repository_url(std::string_view reason) {
  return UpdateError::reason(UpdateErrorKind::InvalidRepositoryUrl, reason);
}

bool embeds_credentials(urls::url_view url) {
  return url.has_password() || !url.encoded_user().empty();
}

std::optional<std::string> resolved(urls::url_view base, std::string_view reference) {
  auto ref = urls::parse_relative_ref(reference);
  if (!ref) return std::nullopt;
  urls::url out;
  if (!urls::resolve(base, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

const kelvo_tuf::Clock& system_clock() {
  static const kelvo_tuf::SystemClock clock;
  return clock;
}

kelvo_tuf::ClientConfig tuf_config(const UpdateClientConfig& config,
                                   const std::atomic<bool>* abandon) {
  kelvo_tuf::ClientConfig out;
  out.abandon = abandon;
  out.trusted_root = config.trusted_root;
  out.metadata_url = config.metadata_url;
  out.targets_url = config.targets_url;
  out.datastore = config.metadata_path;
  out.limits.root_bytes = 1'048'576;
  out.limits.targets_bytes = 10'485'760;
  out.limits.timestamp_bytes = 1'048'576;
  out.limits.snapshot_bytes = 1'048'576;
  out.limits.max_root_rotations = 1024;
  return out;
}

std::expected<std::string, UpdateError> checked_name(std::string_view name) {
  if (name.empty()) return std::unexpected(UpdateError::plain(UpdateErrorKind::UnsafeTargetName));
  auto normal = kelvo_tuf::normalize_target_name(name);
  if (!normal || *normal != name) {
    return std::unexpected(UpdateError::plain(UpdateErrorKind::UnsafeTargetName));
  }
  return std::string(name);
}

CustomMetadata custom_of(const kelvo_tuf::TargetInfo& target) {
  boost::system::error_code ec;
  auto value = boost::json::parse(target.custom_json, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

void report_doubts(const kelvo_tuf::Client& tuf, const MetadataDurabilityObserver& durability) {
  if (!durability) return;
  for (const kelvo_tuf::DurabilityDoubt& doubt : tuf.durability_doubts()) {
    durability(doubt.path, doubt.sys_errno);
  }
}

std::error_code system_error(int error_number) {
  return {error_number != 0 ? error_number : EIO, std::generic_category()};
}

// The buffer reaches the staging directory whole under a fresh ".ready" name, created once and
// never over another file. A ".ready" whose directory could not be synced is taken back, so a
// crash cannot leave the caller holding a name that is not durable.
std::expected<fs::path, UpdateError> stage_bytes(const fs::path& staging, std::string_view bytes) {
  const std::string id = kelvo_support::Uuid::generate_v4().to_string();
  const fs::path ready = staging / ("kelvo-update-" + id + ".ready");
  auto made = kelvo_support::private_file::create_once(ready, bytes);
  if (!made) return std::unexpected(UpdateError::io(system_error(made.error().sys_errno)));
  if (made->durability_in_doubt()) {
    kelvo_support::private_file::remove_if_same(ready, made->identity);
    return std::unexpected(UpdateError::io(system_error(made->directory_sync_errno)));
  }
  return ready;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const auto digest = kelvo_support::crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return kelvo_support::hex::encode(digest);
}

std::expected<std::string, std::string> parse_absolute_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::string(parsed->buffer());
}

std::expected<UpdateClientConfig, UpdateError> UpdateClientConfig::for_download_lane(
    std::string_view origin, std::string trusted_root, fs::path metadata_path,
    fs::path staging_path, std::uint64_t max_target_bytes, bool allow_insecure_loopback) {
  auto parsed = urls::parse_uri(origin);
  if (!parsed) return std::unexpected(lane_origin("origin cannot be joined"));
  const urls::url_view url = *parsed;
  if (embeds_credentials(url)) return std::unexpected(lane_origin("embedded credentials"));
  if (url.has_query() || url.has_fragment()) {
    return std::unexpected(lane_origin("query or fragment"));
  }
  if (!url.encoded_path().empty() && url.encoded_path() != "/") {
    return std::unexpected(lane_origin("origin must carry no path"));
  }
  if (url.encoded_host().empty()) return std::unexpected(lane_origin("origin must name a host"));
  auto metadata = resolved(url, "download/tuf/metadata/");
  auto targets = resolved(url, "download/tuf/targets/");
  if (!metadata || !targets) return std::unexpected(lane_origin("origin cannot be joined"));
  return UpdateClientConfig{std::move(trusted_root),  std::move(*metadata),    std::move(*targets),
                            std::move(metadata_path), std::move(staging_path), max_target_bytes,
                            allow_insecure_loopback};
}

std::expected<void, UpdateError> validate_repository_url(std::string_view text,
                                                         bool allow_insecure_loopback) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(repository_url("HTTPS is required"));
  const urls::url_view url = *parsed;
  if (embeds_credentials(url)) return std::unexpected(repository_url("embedded credentials"));
  if (url.has_query() || url.has_fragment()) {
    return std::unexpected(repository_url("query or fragment"));
  }
  if (url.encoded_path().empty() || !url.encoded_path().ends_with("/")) {
    return std::unexpected(repository_url("base path must end with slash"));
  }
  if (url.scheme_id() == urls::scheme::https) return {};
  if (url.scheme_id() == urls::scheme::http && allow_insecure_loopback &&
      url.encoded_host() == "127.0.0.1") {
    return {};
  }
  return std::unexpected(repository_url("HTTPS is required"));
}

std::expected<fs::path, UpdateError> validate_state_directory(const fs::path& path) {
  auto refuse = [&] {
    return std::unexpected(UpdateError::path(UpdateErrorKind::InvalidStateDirectory, path));
  };
  const auto seen = file_access::status(path);
  if (!seen || seen->kind != file_access::Kind::Directory || (seen->mode & 077) != 0) {
    return refuse();
  }
  auto canonical = file_access::resolve(path);
  if (!canonical) return refuse();
  return std::move(*canonical);
}

std::expected<TrustAnchor, UpdateError> read_trust_anchor(const fs::path& path,
                                                          TrustAnchorSource source) {
  auto refuse = [&] {
    return std::unexpected(UpdateError::path(UpdateErrorKind::InvalidTrustAnchorFile, path));
  };
  // One open, every check on its descriptor: a link, a FIFO, an empty or oversized file is
  // refused, as is a path whose status cannot be read; a file seen but not read is a read failure.
  auto read = file_access::read_file(path, {.max_bytes = kMaxTrustedRootBytes});
  if (!read) {
    if (read.error().kind == file_access::FileError::NotFound ||
        file_access::refused(read.error()) || !file_access::presence(path).value_or(false)) {
      return refuse();
    }
    return std::unexpected(UpdateError::io(system_error(read.error().sys_errno)));
  }
  std::string bytes = std::move(*read);
  if (bytes.empty()) return refuse();
  boost::system::error_code ec;
  const auto document = boost::json::parse(bytes, ec);
  if (ec || !document.is_object()) return refuse();
  const auto* signed_part = document.as_object().if_contains("signed");
  if (signed_part == nullptr || !signed_part->is_object()) return refuse();
  const auto* type = signed_part->as_object().if_contains("_type");
  if (type == nullptr || !type->is_string() || type->get_string() != "root") return refuse();
  TrustAnchor anchor;
  anchor.sha256 = sha256_hex(bytes);
  anchor.bytes = std::move(bytes);
  anchor.path = path;
  anchor.source = source;
  return anchor;
}

std::expected<TrustAnchor, UpdateError> resolve_trust_anchor(
    const std::optional<fs::path>& launch_time_path, const fs::path& installed_path) {
  if (launch_time_path)
    return read_trust_anchor(*launch_time_path, TrustAnchorSource::LaunchTimePath);
  // Only a root known to be absent leaves the lane unconfigured; one that cannot be looked at is
  // read, which says why.
  if (file_access::presence(installed_path) == false) {
    return std::unexpected(
        UpdateError::reason(UpdateErrorKind::TrustAnchorUnconfigured,
                            "no launch-time trusted root path and no installed update-root.json"));
  }
  return read_trust_anchor(installed_path, TrustAnchorSource::InstalledFile);
}

std::expected<UpdateClient, UpdateError> UpdateClient::create(
    UpdateClientConfig config, const kelvo_tuf::Clock* clock,
    MetadataDurabilityObserver durability) {
  if (config.trusted_root.empty() || config.trusted_root.size() > kMaxTrustedRootBytes) {
    return std::unexpected(UpdateError::plain(UpdateErrorKind::InvalidTrustedRoot));
  }
  if (auto ok = validate_repository_url(config.metadata_url, config.allow_insecure_loopback); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_repository_url(config.targets_url, config.allow_insecure_loopback); !ok) {
    return std::unexpected(ok.error());
  }
  if (config.max_target_bytes < 1 || config.max_target_bytes > kMaxTargetLimit) {
    return std::unexpected(UpdateError::plain(UpdateErrorKind::InvalidTargetLimit));
  }
  auto metadata = validate_state_directory(config.metadata_path);
  if (!metadata) return std::unexpected(metadata.error());
  auto staging = validate_state_directory(config.staging_path);
  if (!staging) return std::unexpected(staging.error());
  if (*metadata == *staging) {
    return std::unexpected(UpdateError::plain(UpdateErrorKind::SharedStateDirectory));
  }
  return UpdateClient(std::move(config), clock != nullptr ? clock : &system_clock(),
                      std::move(durability));
}

std::expected<FetchedTarget, UpdateError> UpdateClient::fetch_verified_target_with_custom(
    std::string_view target_name, const std::atomic<bool>* abandon) const {
  auto name = checked_name(target_name);
  if (!name) return std::unexpected(name.error());
  LaneFetcher fetcher(config_.allow_insecure_loopback, {}, abandon);
  kelvo_tuf::Client tuf(tuf_config(config_, abandon), fetcher, *clock_);
  auto loaded = tuf.load();
  report_doubts(tuf, durability_);
  if (!loaded) return std::unexpected(UpdateError::repository(loaded.error()));
  auto found = tuf.find_target(*name);
  if (!found) return std::unexpected(UpdateError::repository(found.error()));
  if (!*found) return std::unexpected(UpdateError::plain(UpdateErrorKind::TargetNotFound));
  const kelvo_tuf::TargetInfo& target = **found;
  if (target.length > config_.max_target_bytes) {
    return std::unexpected(UpdateError::plain(UpdateErrorKind::TargetTooLarge));
  }
  CustomMetadata custom = custom_of(target);
  auto body = tuf.read_target(target);
  if (!body) return std::unexpected(UpdateError::repository(body.error()));
  if (body->size() != target.length || body->size() > config_.max_target_bytes) {
    return std::unexpected(UpdateError::plain(UpdateErrorKind::TargetTooLarge));
  }
  if (abandon != nullptr && abandon->load()) {
    return std::unexpected(
        UpdateError::repository(kelvo_tuf::Error::other("the read was abandoned")));
  }
  StagedUpdate staged;
  staged.target_name = *name;
  staged.sha256 = sha256_hex(*body);
  staged.size_bytes = body->size();
  auto path = stage_bytes(config_.staging_path, *body);
  if (!path) return std::unexpected(path.error());
  staged.path = std::move(*path);
  return FetchedTarget{std::move(staged), std::move(custom)};
}

std::expected<StagedUpdate, UpdateError> UpdateClient::fetch_verified_target(
    std::string_view target_name, const std::atomic<bool>* abandon) const {
  auto fetched = fetch_verified_target_with_custom(target_name, abandon);
  if (!fetched) return std::unexpected(fetched.error());
  return std::move(fetched->staged);
}

std::optional<LaneVerdict> probe_publication(std::string_view metadata_url,
                                             const std::atomic<bool>* abandon) {
  auto base = urls::parse_uri(metadata_url);
  if (!base) return std::nullopt;
  if (base->scheme_id() != urls::scheme::https && base->scheme_id() != urls::scheme::http) {
    return std::nullopt;
  }
  const auto address = resolved(*base, kProbeReference);
  if (!address) return std::nullopt;
  auto answer = probe_get(*address, kProbeLimit, 503, kProbeBodyMax, abandon);
  if (!answer) return Unreachable{bounded_cause(*address + ": " + answer.error())};
  if (answer->status != 503) return std::nullopt;
  const std::string text = kelvo_support::text::decode_lossy(answer->body);
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (!ec && value.is_object()) {
    const auto* code = value.as_object().if_contains("code");
    if (code != nullptr && code->is_string() &&
        code->get_string() == "download_publication_stale") {
      return LaneStale{"gateway-paused"};
    }
  }
  return LaneStale{"gateway-unavailable"};
}

std::optional<LaneVerdict> UpdateClient::preflight_lane(const std::atomic<bool>* abandon) const {
  return probe_publication(config_.metadata_url, abandon);
}

SignedTargetOutcome UpdateClient::signed_target(std::string_view target_name,
                                                const std::atomic<bool>* abandon) const {
  auto name = checked_name(target_name);
  if (!name) return name.error();
  if (auto verdict = preflight_lane(abandon)) return std::move(*verdict);
  LaneFetcher fetcher(config_.allow_insecure_loopback, {}, abandon);
  kelvo_tuf::Client tuf(tuf_config(config_, abandon), fetcher, *clock_);
  auto loaded = tuf.load();
  report_doubts(tuf, durability_);
  if (!loaded) {
    auto verdict = classify_load_failure(loaded.error());
    if (verdict) return std::move(*verdict);
    return UpdateError::repository(std::move(verdict.error()));
  }
  auto found = tuf.find_target(*name);
  if (!found) return UpdateError::repository(found.error());
  if (!*found) return UpdateError::plain(UpdateErrorKind::TargetNotFound);
  const kelvo_tuf::TargetInfo& target = **found;
  SignedTargetFacts facts;
  facts.target_name = *name;
  facts.custom = custom_of(target);
  if (const auto digest = target.hashes.find("sha256"); digest != target.hashes.end()) {
    facts.sha256 = kelvo_support::text::ascii_lower(digest->second);
  }
  facts.timestamp_expires = tuf.timestamp_expires().to_utc().to_rfc3339();
  facts.length = target.length;
  const auto versions = tuf.versions();
  facts.root_version = versions.root;
  facts.targets_version = versions.targets;
  facts.snapshot_version = versions.snapshot;
  facts.timestamp_version = versions.timestamp;
  return facts;
}

}  // namespace kelvo_agent_core::update
