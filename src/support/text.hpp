#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_access.hpp"

// Unicode text rules shared by command output, kernel files and probe program output.
namespace kelvo_support::text {

bool valid_utf8(std::string_view bytes);

// Decodes the scalar value at `offset` and advances past it; nullopt on an invalid sequence.
std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& offset);

// Whether Unicode lowercasing leaves every scalar value as it is (non-ASCII capitals count);
// invalid sequences are left as they are.
bool is_lowercase(std::string_view utf8);

// Number of Unicode scalar values; only meaningful for valid UTF-8.
std::size_t scalar_count(std::string_view utf8);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// Replaces each invalid sequence by U+FFFD, as program output is decoded.
std::string decode_lossy(std::string_view bytes);

// The text inside double quotes with double quote, backslash, \t, \r, \n and \0 escaped by a
// backslash and other non-printable characters as \u{hex}. Invalid bytes show as \x{hex}.
std::string debug_quoted(std::string_view utf8);

// Strips the Unicode White_Space set from both ends.
std::string_view trim(std::string_view utf8);
// Strips space, tab, line feed, vertical tab, form feed and carriage return from both ends.
std::string_view trim_ascii_space(std::string_view text);
// Strips spaces and tabs from both ends, as a header value is read.
std::string_view trim_ows(std::string_view text);

// ASCII capitals lowered and every other byte kept, whatever the locale.
std::string ascii_lower(std::string_view text);
// Equal once ASCII capitals are lowered, as header names and tokens compare.
bool ascii_iequal(std::string_view a, std::string_view b);

// Pieces between line feeds, one carriage return dropped from each; a final line feed does not
// start an empty line.
std::vector<std::string_view> lines(std::string_view text);

// Pieces between commas, each trimmed; blank pieces are left out.
std::vector<std::string_view> comma_list(std::string_view text);

// One optional "+" and one or more ASCII digits, fitting `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// As above, with the owner-facing reason of a failure: "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type".
std::expected<std::uint64_t, std::string_view> parse_unsigned_reason(
    std::string_view text, std::uint64_t max = UINT64_MAX);
// As above with "+" or "-" allowed.
std::optional<std::int64_t> parse_signed(std::string_view text);

// The whole file when it is a regular file of at most `max_bytes` and valid UTF-8. Opened without
// blocking, every check on the descriptor; a final link is refused unless `links` follows it.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                          file_access::Links links = file_access::Links::Refuse);

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace kelvo_support::text
