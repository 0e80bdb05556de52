#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 of RFC 4648 in its two alphabets. Decoders accept only the canonical text, so that one
// byte string has exactly one accepted spelling.
namespace kelvo_support::base64 {

// Standard alphabet with "=" padding.
std::string encode_standard(std::span<const std::uint8_t> bytes);
// The same text appended to `out`; bytes given in pieces of whole 3-byte groups, the last piece
// of any length, append the text of the whole.
void append_standard(std::span<const std::uint8_t> bytes, std::string& out);

// URL-safe alphabet ("-" and "_"), without padding.
std::string encode_url(std::span<const std::uint8_t> bytes);

// Standard alphabet with padding required. Refuses whitespace, other alphabets, missing or
// misplaced padding and non-zero spare bits in the last character.
std::optional<std::vector<std::uint8_t>> decode_standard(std::string_view text);

// URL-safe alphabet without padding. Refuses "=", a length that leaves one lone character,
// and non-zero spare bits in the last character.
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

// A-Z, a-z, 0-9, "-" or "_".
bool is_url_char(char c);

}  // namespace kelvo_support::base64
