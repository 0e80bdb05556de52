#pragma once

// The pinned viewer bundle: every file listed in a manifest whose own digest the owner gave,
// read once into memory. Any fault refuses the whole bundle with "theater_bundle_invalid".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_agent::theater_gateway {

inline constexpr std::string_view kBundleInvalid = "theater_bundle_invalid";

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string_view content_type;
};

// Request path ("/index.html", "/assets/app.js") to file.
using BundleMap = std::map<std::string, Asset, std::less<>>;

template <class T>
using BundleResult = std::expected<T, std::string>;

// 64 lowercase hex digits.
std::string digest(std::span<const std::uint8_t> bytes);

// Reads a file below the base without following a symbolic link at any level below it; at most
// `limit` bytes, more refuses.
BundleResult<std::vector<std::uint8_t>> ordinary_file(const std::filesystem::path& base,
                                                      std::string_view relative,
                                                      std::uint64_t limit);

BundleResult<BundleMap> load_bundle(const std::filesystem::path& viewer_directory,
                                    const std::filesystem::path& manifest_path,
                                    std::string_view expected_digest);

}  // namespace kelvo_agent::theater_gateway
