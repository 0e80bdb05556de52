#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_support::hex {

// Lowercase hexadecimal text, high half first.
std::string encode(std::span<const std::uint8_t> bytes);

// Accepts digits in either case; nullopt for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// True when every character is 0-9 or a-f (the empty text included).
bool is_lower_hex(std::string_view text);

}  // namespace kelvo_support::hex
