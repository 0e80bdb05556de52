#include "agent_core/update/update_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <span>

#include "agent_core/update/lane_transport.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"
#include "tuf/client.hpp"
#include "tuf/names.hpp"

namespace kelvo_agent_core::update {
namespace {

namespace urls = boost::urls;
namespace fs = std::filesystem;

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

kelvo_tuf::ClientConfig tuf_config(const UpdateClientConfig& config) {
  kelvo_tuf::ClientConfig out;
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

std::error_code last_error() { return {errno, std::generic_category()}; }

// The buffer reaches the staging directory under a fresh name: ".part" while written, then a
// hard link ".ready"; any failure takes both names away.
std::expected<fs::path, UpdateError> stage_bytes(const fs::path& staging, std::string_view bytes) {
  const std::string id = kelvo_support::Uuid::generate_v4().to_string();
  const fs::path part = staging / ("kelvo-update-" + id + ".part");
  const fs::path ready = staging / ("kelvo-update-" + id + ".ready");
  kelvo_support::UniqueFd file(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return std::unexpected(UpdateError::io(last_error()));
  auto fail = [&](std::error_code code) -> std::expected<fs::path, UpdateError> {
    ::unlink(part.c_str());
    ::unlink(ready.c_str());
    return std::unexpected(UpdateError::io(code));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return fail(last_error());
  if (::close(file.release()) != 0) return fail(last_error());
  if (::link(part.c_str(), ready.c_str()) != 0) return fail(last_error());
  if (::unlink(part.c_str()) != 0) return fail(last_error());
  kelvo_support::UniqueFd directory(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) return fail(last_error());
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse();
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return refuse();
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return refuse();
  return canonical;
}

std::expected<TrustAnchor, UpdateError> read_trust_anchor(const fs::path& path,
                                                          TrustAnchorSource source) {
  auto refuse = [&] {
    return std::unexpected(UpdateError::path(UpdateErrorKind::InvalidTrustAnchorFile, path));
  };
  kelvo_support::UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!file.valid()) {
    // A final symbolic link, or a path whose status cannot be read at all, is refused; a file
    // seen but not opened is a read failure.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) ||
        st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxTrustedRootBytes) {
      return refuse();
    }
    return std::unexpected(UpdateError::io(last_error()));
  }
  if (::fstat(file.get(), &st) != 0) return refuse();
  if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxTrustedRootBytes) {
    return refuse();
  }
  std::string bytes;
  std::array<char, 65'536> buffer{};
  while (bytes.size() <= kMaxTrustedRootBytes) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(UpdateError::io(last_error()));
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (bytes.empty() || bytes.size() > kMaxTrustedRootBytes) return refuse();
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
  struct stat st {};
  if (::lstat(installed_path.c_str(), &st) != 0) {
    return std::unexpected(
        UpdateError::reason(UpdateErrorKind::TrustAnchorUnconfigured,
                            "no launch-time trusted root path and no installed update-root.json"));
  }
  return read_trust_anchor(installed_path, TrustAnchorSource::InstalledFile);
}

std::expected<UpdateClient, UpdateError> UpdateClient::create(UpdateClientConfig config,
                                                              const kelvo_tuf::Clock* clock) {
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
  return UpdateClient(std::move(config), clock != nullptr ? clock : &system_clock());
}

std::expected<FetchedTarget, UpdateError> UpdateClient::fetch_verified_target_with_custom(
    std::string_view target_name, const std::atomic<bool>* abandon) const {
  auto name = checked_name(target_name);
  if (!name) return std::unexpected(name.error());
  LaneFetcher fetcher(config_.allow_insecure_loopback, {}, abandon);
  kelvo_tuf::Client tuf(tuf_config(config_), fetcher, *clock_);
  if (auto loaded = tuf.load(); !loaded)
    return std::unexpected(UpdateError::repository(loaded.error()));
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
  kelvo_tuf::Client tuf(tuf_config(config_), fetcher, *clock_);
  if (auto loaded = tuf.load(); !loaded) {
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
