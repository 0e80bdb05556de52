#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_support {

// The digest text of records and files: "sha256:" followed by 64 lowercase hex digits.
inline constexpr std::string_view kSha256DigestPrefix = "sha256:";

bool is_sha256_digest_text(std::string_view text);

std::string sha256_digest_text(std::span<const std::uint8_t, 32> digest);

// nullopt for any text that is_sha256_digest_text refuses (upper-case digits included).
std::optional<std::array<std::uint8_t, 32>> parse_sha256_digest_text(std::string_view text);

}  // namespace kelvo_support
