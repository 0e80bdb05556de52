#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Unicode text helpers for command output: validity, character counts, quoting and trimming.
namespace kelvo_agent::text {

bool valid_utf8(std::string_view bytes);

// Decodes the scalar value at `offset` and advances past it; nullopt on an invalid sequence.
std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& offset);

// Number of Unicode scalar values; only meaningful for valid UTF-8.
std::size_t scalar_count(std::string_view utf8);

// The text inside double quotes with double quote, backslash, \t, \r, \n and \0 escaped by a
// backslash and other non-printable characters as \u{hex}. Invalid bytes show as \x{hex}.
std::string debug_quoted(std::string_view utf8);

// Removes Unicode White_Space characters from both ends.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace kelvo_agent::text
