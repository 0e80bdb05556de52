#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tuf/error.hpp"

namespace kelvo_tuf {

// The normalised form of a target name: "." segments, empty segments and a leading or trailing
// "/" dropped, ".." resolved. Refused: an empty result, a ".." that climbs above the top, and
// control characters or backslashes anywhere.
std::expected<std::string, Error> normalize_target_name(std::string_view name);

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as %XX; a "/" included.
std::string percent_encode(std::string_view text);

// percent_encode of each "/"-separated segment, the separators kept.
std::string percent_encode_path(std::string_view path);

// A delegation path pattern: "*" matches any run of characters and "?" one character, neither
// ever crossing a "/"; pattern and name must have as many segments.
bool path_pattern_matches(std::string_view pattern, std::string_view name);

// Joins a base URL (with or without its final "/") and a relative path.
std::string join_url(std::string_view base, std::string_view relative);

}  // namespace kelvo_tuf
