#pragma once

// The broker's private directory for the one media file under way: one broker per directory by
// an advisory lock, and media left by an earlier run removed on start.

#include <expected>
#include <filesystem>
#include <string>

#include "support/unique_fd.hpp"

namespace kelvo_agent::theater_handoff {

inline constexpr std::string_view kBrokerLockName = ".broker.lock";
inline constexpr std::size_t kStorageEntryLimit = 1024;

template <class T>
using StorageResult = std::expected<T, std::string>;

// The lock file, open and exclusively locked; "theater_handoff_busy" while another holds it.
StorageResult<kelvo_support::UniqueFd> open_storage(const std::filesystem::path& directory);

StorageResult<kelvo_support::UniqueFd> create_private_file(const std::filesystem::path& path);
// A single-link 0600 regular file of this user, no larger than 2^40 bytes, that the path still
// names once it is open.
StorageResult<kelvo_support::UniqueFd> open_existing_private_file(
    const std::filesystem::path& path);
// Closes, then deletes; a failed delete is left for the next start to clear.
void cleanup_file(kelvo_support::UniqueFd file, const std::filesystem::path& path);

// "<lowercase hyphenated uuid>.media", exactly.
bool is_media_name(std::string_view name);

}  // namespace kelvo_agent::theater_handoff
