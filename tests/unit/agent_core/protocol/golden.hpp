#pragma once

// Golden checks shared by the record tests: a fixture reads, writes back byte for byte, and
// reads the same through the buffered path.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "support/fixture.hpp"
#include "support/json.hpp"
#include "support/json_record.hpp"

namespace kelvo_test {

template <class T>
T read_or_fail(std::string_view text) {
  auto parsed = kelvo_support::json::read<T>(text);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().to_string() << "\n  in: " << text;
    return T{};
  }
  return std::move(*parsed);
}

template <class T>
T expect_golden(std::string_view fixture) {
  SCOPED_TRACE(fixture);
  const std::string text = fixture_text(fixture);
  const T value = read_or_fail<T>(text);
  EXPECT_EQ(kelvo_support::json::write(value), text);
  auto doc = kelvo_support::json::Document::parse(text);
  if (doc) {
    auto buffered = kelvo_support::json::read<T>(doc->root());
    EXPECT_TRUE(buffered.has_value());
    if (buffered) {
      EXPECT_TRUE(*buffered == value);
    }
  }
  return value;
}

// `text` with one change made to its object: a valid record turned into a case.
inline std::string edited(std::string_view text,
                          const std::function<void(boost::json::object&)>& edit) {
  auto value = boost::json::parse(text);
  edit(value.as_object());
  return boost::json::serialize(value);
}

// The reading error of `text`, or empty text when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto parsed = kelvo_support::json::read<T>(text);
  return parsed ? std::string() : parsed.error().to_string();
}

}  // namespace kelvo_test
