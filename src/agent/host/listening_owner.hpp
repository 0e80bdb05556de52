#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Which program listens on a loopback port, from the process file system.
namespace kelvo_agent::listening_owner {

enum class OwnerFailure { NoListener, LookupUnavailable, NotVisible, Ambiguous };

// "no_listener", "owner_lookup_unavailable", "owner_not_visible", "owner_ambiguous".
std::string_view failure_code(OwnerFailure failure);

// The owner's lower-case image name, or why there is no single one.
using ListeningOwner = std::expected<std::string, OwnerFailure>;

// Blocking; `proc` is the process file system's mount point (tests pass a fixture tree).
ListeningOwner listening_owner(std::uint16_t port, const std::filesystem::path& proc = "/proc");

std::string image_name(std::string_view path_or_command);
ListeningOwner verdict_from_images(std::vector<std::string> images);

namespace linux {

ListeningOwner listening_owner(std::uint16_t port, const std::filesystem::path& proc = "/proc");
bool pid_holds(const std::filesystem::path& process_dir, std::span<const std::uint64_t> inodes);
std::optional<std::string> image_of(const std::filesystem::path& process_dir);

}  // namespace linux

}  // namespace kelvo_agent::listening_owner
