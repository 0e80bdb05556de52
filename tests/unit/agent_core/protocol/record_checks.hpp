#pragma once

// Reading helpers shared by the record tests.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace kelvo_test {

// Reads a record through the buffered path, as the work journal does with stored records.
template <class T>
std::expected<T, kelvo_support::json::ReadError> read_buffered(std::string_view text) {
  auto doc = kelvo_support::json::Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return kelvo_support::json::read<T>(doc->root());
}

// Reads `text` both from complete text and from buffered content, expects the same value from
// both, and expects the writer to give `text` back byte for byte.
template <class T>
T expect_round_trip(std::string_view text) {
  auto whole = kelvo_support::json::read<T>(text);
  EXPECT_TRUE(whole.has_value()) << whole.error().to_string();
  if (!whole) return T{};
  auto buffered = read_buffered<T>(text);
  EXPECT_TRUE(buffered.has_value()) << buffered.error().to_string();
  if (buffered) {
    EXPECT_EQ(*buffered, *whole);
  }
  EXPECT_EQ(kelvo_support::json::write(*whole), text);
  return *whole;
}

// Expects reading to fail with `kind` and the error text to mention `part`.
template <class T>
void expect_refused(std::string_view text, kelvo_support::json::ErrorKind kind,
                    std::string_view part) {
  auto read = kelvo_support::json::read<T>(text);
  ASSERT_FALSE(read.has_value()) << text;
  EXPECT_EQ(read.error().kind, kind) << read.error().to_string();
  // Key errors name the key in backquotes; a part given in double quotes is looked for so too.
  std::string named(part);
  if (named.size() > 2 && named.front() == '"' && named.back() == '"' &&
      read.error().to_string().find(named) == std::string::npos) {
    named = "`" + named.substr(1, named.size() - 2) + "`";
  }
  EXPECT_NE(read.error().to_string().find(named), std::string::npos) << read.error().to_string();
  auto buffered = read_buffered<T>(text);
  ASSERT_FALSE(buffered.has_value()) << text;
  EXPECT_EQ(buffered.error().kind, kind) << buffered.error().to_string();
}

}  // namespace kelvo_test
