#pragma once

// One user's Theater permission record in one private directory. Commits are compare-and-swap
// on the version the caller saw, under an exclusive lock on a permanent lock file that several
// processes share; readers take the same lock shared.

#include <filesystem>
#include <string_view>

#include "support/environment.hpp"
#include "support/unique_fd.hpp"
#include "theater_policy/policy_card.hpp"

namespace kelvo_theater_policy {

inline constexpr std::string_view kLockContents = "kelvo.theater-policy-lock/1\n";
inline constexpr std::string_view kLockName = "theater-policy.lock";
inline constexpr std::string_view kRecordName = "policy.json";

struct CommitLock {
  std::filesystem::path directory;
  kelvo_support::UniqueFd file;
  bool created = false;
};

// Polls every 5 ms for up to 250 ms, then "theater_policy_busy".
PolicyResult<void> acquire_lock(int fd, bool exclusive);
PolicyResult<void> validate_lock(int fd, const std::filesystem::path& path);
PolicyResult<void> require_expected(const PolicyVersion& current, const PolicyVersion& seen);

class FileStore {
 public:
  explicit FileStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // "config/theater" under the per-user support directory; nothing is created.
  static PolicyResult<std::filesystem::path> default_path(
      const kelvo_support::environment::EnvLookup& env =
          kelvo_support::environment::process_environment());

  const std::filesystem::path& directory() const { return directory_; }

  // An absent store reads as the missing view and is left absent.
  PolicyResult<PolicyView> read() const;
  PolicyResult<PolicyPreview> preview(const PolicyVersion& seen, PolicyInput proposed) const;
  PolicyResult<PolicyView> commit(const PolicyVersion& seen, PolicyInput proposed,
                                  std::string_view card_sha256, bool acknowledged) const;
  PolicyResult<CommitLock> open_commit_lock() const;

 private:
  std::filesystem::path directory_;
};

}  // namespace kelvo_theater_policy
