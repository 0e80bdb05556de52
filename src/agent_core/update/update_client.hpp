#pragma once

// The client of one signed lane: its configuration and trusted root, the verified download of a
// target into private staging, and the read of a target's signed facts.
//
// Every operation blocks (network and file work); callers on the asynchronous runtime run them
// on the blocking pool. `abandon`, when given, ends the metadata load (between two transfers,
// two roles or two signatures) and network transfers soon after it turns true, and an abandoned
// download never reaches the staging directory.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/update/agent_descriptor.hpp"
#include "agent_core/update/update_error.hpp"

namespace kelvo_tuf {
class Clock;
}  // namespace kelvo_tuf

namespace kelvo_agent_core::update {

inline constexpr std::uint64_t kMaxTrustedRootBytes = 1'048'576;
inline constexpr std::uint64_t kMaxTargetLimit = 1'073'741'824;

struct UpdateClientConfig {
  std::string trusted_root;
  std::string metadata_url;
  std::string targets_url;
  std::filesystem::path metadata_path;
  std::filesystem::path staging_path;
  std::uint64_t max_target_bytes = 0;
  bool allow_insecure_loopback = false;

  // Metadata and targets bases below a bare lane origin.
  static std::expected<UpdateClientConfig, UpdateError> for_download_lane(
      std::string_view origin, std::string trusted_root, std::filesystem::path metadata_path,
      std::filesystem::path staging_path, std::uint64_t max_target_bytes,
      bool allow_insecure_loopback);
};

// The normalised text of an absolute URL, or the parser's message.
std::expected<std::string, std::string> parse_absolute_url(std::string_view text);

std::expected<void, UpdateError> validate_repository_url(std::string_view url,
                                                         bool allow_insecure_loopback);
// The canonical form of a private real directory.
std::expected<std::filesystem::path, UpdateError> validate_state_directory(
    const std::filesystem::path& path);

enum class TrustAnchorSource : std::uint8_t { LaunchTimePath, InstalledFile };

struct TrustAnchor {
  std::string bytes;
  std::string sha256;
  std::filesystem::path path;
  TrustAnchorSource source = TrustAnchorSource::LaunchTimePath;
};

std::expected<TrustAnchor, UpdateError> read_trust_anchor(const std::filesystem::path& path,
                                                          TrustAnchorSource source);
std::expected<TrustAnchor, UpdateError> resolve_trust_anchor(
    const std::optional<std::filesystem::path>& launch_time_path,
    const std::filesystem::path& installed_path);

struct StagedUpdate {
  std::string target_name;
  std::filesystem::path path;  // ".ready", mode 0600
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct FetchedTarget {
  StagedUpdate staged;
  CustomMetadata custom;
};

// The facts, a lane verdict, or an error (UnsafeTargetName, TargetNotFound, Repository).
using SignedTargetOutcome = std::variant<SignedTargetFacts, LaneVerdict, UpdateError>;

// Told of each trusted metadata file whose directory sync failed after it took its name, with
// the sync's errno: a crash before the next sync may bring back the file it replaced. Called on
// the thread of the operation.
using MetadataDurabilityObserver =
    std::function<void(const std::filesystem::path& path, int sys_errno)>;

class UpdateClient {
 public:
  // `clock` is the TUF client's; none means the system clock.
  static std::expected<UpdateClient, UpdateError> create(
      UpdateClientConfig config, const kelvo_tuf::Clock* clock = nullptr,
      MetadataDurabilityObserver durability = {});

  const UpdateClientConfig& config() const { return config_; }

  std::expected<FetchedTarget, UpdateError> fetch_verified_target_with_custom(
      std::string_view target_name, const std::atomic<bool>* abandon = nullptr) const;
  std::expected<StagedUpdate, UpdateError> fetch_verified_target(
      std::string_view target_name, const std::atomic<bool>* abandon = nullptr) const;

  SignedTargetOutcome signed_target(std::string_view target_name,
                                    const std::atomic<bool>* abandon = nullptr) const;

  // The publication probe: a lane verdict ends the caller's check; none lets it go on.
  std::optional<LaneVerdict> preflight_lane(const std::atomic<bool>* abandon = nullptr) const;

 private:
  UpdateClient(UpdateClientConfig config, const kelvo_tuf::Clock* clock,
               MetadataDurabilityObserver durability)
      : config_(std::move(config)), clock_(clock), durability_(std::move(durability)) {}

  UpdateClientConfig config_;
  const kelvo_tuf::Clock* clock_;
  MetadataDurabilityObserver durability_;
};

// The publication probe of a metadata base, shared with callers that load metadata themselves.
std::optional<LaneVerdict> probe_publication(std::string_view metadata_url,
                                             const std::atomic<bool>* abandon = nullptr);

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace kelvo_agent_core::update
