#pragma once

// The one error of the Theater permission component, and the guarded operations on private
// directories and files that the record store is built from. Nothing here repairs an unsafe
// entry: it is reported, never fixed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace kelvo_theater_policy {

struct PolicyError {
  std::string code;
  // Lower case, no final period, at most 240 characters.
  std::string message;

  // Fixed sentences and composed ones alike are cut to their first 240 characters.
  PolicyError(std::string_view error_code, std::string_view text);

  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

template <class T>
using PolicyResult = std::expected<T, PolicyError>;

inline constexpr std::uint64_t kRecordBound = 65536;

// Without following a final symbolic link: a dangling link is there.
PolicyResult<bool> path_exists(const std::filesystem::path& path);

PolicyResult<kelvo_support::UniqueFd> open_existing_private_file(const std::filesystem::path& path,
                                                                 bool writable,
                                                                 std::uint64_t bound);

// The path must still name the very file that is open.
PolicyResult<void> validate_open_private_file(int fd, const std::filesystem::path& path,
                                              std::uint64_t bound);

PolicyResult<void> validate_private_directory(const std::filesystem::path& path);

// The canonical directory, or nothing when there is none yet.
PolicyResult<std::optional<std::filesystem::path>> resolve_existing_directory(
    const std::filesystem::path& path);

// After a rename the new record is already in place, so a failure is reported as uncertain.
PolicyResult<void> sync_directory(const std::filesystem::path& directory, bool after_commit);

// Stages beside the target and renames over it; a target that is not a sound private file is
// never replaced.
PolicyResult<void> replace_record(const std::filesystem::path& directory,
                                  const std::filesystem::path& target, std::string_view contents);

}  // namespace kelvo_theater_policy
