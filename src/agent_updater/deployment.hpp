#pragma once

// The private deployment tree of the agent's own executable: one directory per installed
// version, a `current` link naming the active one, the durable record of what is active, and a
// lock that lets one operation at a time work on it. Every operation blocks.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent_updater::deployment {

namespace fs = std::filesystem;

inline constexpr std::string_view kStateTag = "kelvo.agent-deployment/1";
inline constexpr std::uint64_t kMaxReleaseSequence = 4'294'967'295;
inline constexpr std::uint64_t kMaxStateBytes = 1'048'576;
inline constexpr std::size_t kMaxHealthOutput = 65'536;

enum class DeploymentErrorKind : std::uint8_t {
  StateAbsent,
  StateInvalid,
  CurrentMismatch,
  NoPrevious,
  LockHeld,
  StagedMismatch,
  SequenceNotAdvancing,
  HealthCheckFailed,
  Io,
  InvalidHealthOutput,
  UnsafePath,
};

struct DeploymentError {
  DeploymentErrorKind kind = DeploymentErrorKind::Io;
  // Io: the system's text; InvalidHealthOutput: the reader's; UnsafePath: the path.
  std::string detail;
  std::uint64_t candidate_sequence = 0;
  std::uint64_t active_sequence = 0;

  std::string message() const;
  friend bool operator==(const DeploymentError&, const DeploymentError&) = default;
};

DeploymentError io_error(std::string text);
DeploymentError io_error(int error_number);
DeploymentError unsafe_path(const fs::path& path);

enum class DeploymentPhase : std::uint8_t { Stable, Activating };

constexpr auto json_words(DeploymentPhase) {
  using kelvo_support::json::Word;
  return std::array{Word<DeploymentPhase>{"stable", DeploymentPhase::Stable},
                    Word<DeploymentPhase>{"activating", DeploymentPhase::Activating}};
}

struct DeployedArtifact {
  std::string agent_version;
  std::uint64_t release_sequence = 0;
  std::string source_sha;
  std::string sha256;
  std::string path;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = DeployedArtifact;
    return record<R>(
        "DeployedArtifact", UnknownKeys::Refuse, required("agentVersion", &R::agent_version),
        defaulted("releaseSequence", &R::release_sequence), required("sourceSha", &R::source_sha),
        required("sha256", &R::sha256), required("path", &R::path));
  }
  friend bool operator==(const DeployedArtifact&, const DeployedArtifact&) = default;
};

struct DeploymentState {
  std::string schema_version;
  DeploymentPhase phase = DeploymentPhase::Stable;
  DeployedArtifact active;
  std::optional<DeployedArtifact> previous;
  std::optional<DeployedArtifact> pending;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = DeploymentState;
    return record<R>("DeploymentState", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("phase", &R::phase),
                     required("active", &R::active),
                     optional("previous", &R::previous, WhenNone::Omit),
                     optional("pending", &R::pending, WhenNone::Omit));
  }
  friend bool operator==(const DeploymentState&, const DeploymentState&) = default;
};

struct DeploymentPaths {
  fs::path versions;
  fs::path current;
  fs::path root;
  fs::path state;
  std::string executable_name;
};

// What apply installs: the staged, signature-verified candidate.
struct StagedArtifact {
  fs::path path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string agent_version;
  std::string os;
  std::string arch;
  std::string source_sha;
  std::uint64_t release_sequence = 0;
};

struct HealthIdentity {
  std::string product;
  std::string agent_version;
  std::string source_sha;
  std::uint64_t release_sequence = 0;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = HealthIdentity;
    return record<R>("HealthIdentity", UnknownKeys::Ignore, required("product", &R::product),
                     required("agentVersion", &R::agent_version),
                     required("sourceSha", &R::source_sha),
                     defaulted("releaseSequence", &R::release_sequence));
  }
};

struct DeploymentReceipt {
  std::string outcome;  // "activated", "already_active", "stable", "rolled_back"
  std::string agent_version;
  std::uint64_t release_sequence = 0;
  std::string sha256;
  std::optional<std::string> previous_version;
  std::optional<std::uint64_t> previous_release_sequence;
  bool changed = false;
};

DeploymentReceipt receipt(std::string_view outcome, const DeploymentState& state, bool changed);

// Named points of the switch protocol and of the record and link writes. Tests stop a process
// at each of them; production passes none.
using StepObserver = std::function<void(std::string_view step)>;

// Told of a record that took its name while the directory sync after it failed: the write is done
// and stands, but a crash could still bring the record before it back.
using DurabilityObserver =
    std::function<void(const fs::path& path, const kelvo_support::private_file::Written& written)>;

// The open lock file while its exclusive lock is held.
class DeploymentLock {
 public:
  explicit DeploymentLock(int fd) : fd_(fd) {}
  DeploymentLock(DeploymentLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DeploymentLock& operator=(DeploymentLock&&) = delete;
  DeploymentLock(const DeploymentLock&) = delete;
  ~DeploymentLock();

 private:
  int fd_;
};

class DeploymentManager {
 public:
  static std::expected<DeploymentManager, DeploymentError> create(
      DeploymentPaths paths, StepObserver observer = {}, DurabilityObserver durability = {});

  std::expected<DeploymentLock, DeploymentError> acquire_lock() const;
  std::expected<std::optional<DeploymentState>, DeploymentError> load_state() const;
  std::expected<void, DeploymentError> store_state(const DeploymentState& state) const;
  std::expected<fs::path, DeploymentError> current_target() const;
  std::expected<void, DeploymentError> require_current(const fs::path& executable) const;
  std::expected<void, DeploymentError> switch_current(const fs::path& executable) const;

  std::expected<DeploymentReceipt, DeploymentError> apply(const StagedArtifact& staged) const;
  // Settles a record left in the middle of a switch, as apply and rollback do.
  std::expected<DeploymentReceipt, DeploymentError> status() const;
  std::expected<DeploymentReceipt, DeploymentError> rollback() const;

  // Removes what a killed install or switch left in the tree: the copy of an executable on its
  // way in (versions/<v>/.<executable>.<uuid>.tmp) and the link on its way to become `current`
  // (.kelvo-current.<uuid>.tmp beside it). Every install and switch holds the tree's lock, so
  // they go only while that lock is free; where the file system keeps no locks, only those last
  // changed over an hour ago. How many went.
  std::size_t sweep_install_temporaries() const;

  // Runs `<executable> status` with an empty environment and reads its identity.
  std::expected<HealthIdentity, DeploymentError> health_identity(const fs::path& executable) const;
  std::expected<void, DeploymentError> check_health(const DeployedArtifact& artifact) const;

  const DeploymentPaths& paths() const { return paths_; }
  uid_t owner_uid() const { return owner_uid_; }

 private:
  DeploymentManager(DeploymentPaths paths, uid_t owner, StepObserver observer,
                    DurabilityObserver durability)
      : paths_(std::move(paths)),
        owner_uid_(owner),
        observer_(std::move(observer)),
        durability_(std::move(durability)) {}

  void step(std::string_view name) const {
    if (observer_) observer_(name);
  }
  std::expected<DeploymentState, DeploymentError> recover_state(DeploymentState state) const;
  std::expected<DeploymentState, DeploymentError> bootstrap_state() const;
  // Switches to `target`, checks it again, and undoes the switch when that fails.
  std::expected<DeploymentState, DeploymentError> switch_protocol(DeploymentState state,
                                                                  const DeployedArtifact& target,
                                                                  bool check_first) const;
  std::expected<DeployedArtifact, DeploymentError> install(const StagedArtifact& staged) const;

  DeploymentPaths paths_;
  uid_t owner_uid_;
  StepObserver observer_;
  DurabilityObserver durability_;
};

std::expected<void, DeploymentError> validate_state(const DeploymentState& state,
                                                    const fs::path& versions, uid_t owner,
                                                    std::string_view executable_name);
std::expected<void, DeploymentError> validate_artifact(const DeployedArtifact& artifact,
                                                       const fs::path& versions, uid_t owner,
                                                       std::string_view executable_name);
std::expected<void, DeploymentError> validate_executable(const fs::path& path,
                                                         const fs::path& versions, uid_t owner,
                                                         std::string_view executable_name);
std::expected<void, DeploymentError> validate_directory(const fs::path& path);
std::expected<std::string, int> sha256_file(const fs::path& path);
// The digest of what `fd` reads from where it stands to the end.
std::expected<std::string, int> sha256_from(int fd);
// Creates `to` (mode 0755, never over a file) from `from` and flushes it.
std::expected<void, int> copy_private_executable(const fs::path& from, const fs::path& to);
// Renames the copy onto the executable's name and syncs the directory that holds both.
std::expected<void, int> install_staged(const fs::path& copy, const fs::path& executable);

bool lowercase_hex(std::string_view text, std::size_t length);

}  // namespace kelvo_agent_updater::deployment
