#pragma once

// Builds the request documents that the runner parsers read, one key changed at a time, and
// checks a parser's verdicts over a table of documents.

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/runners/runner_error.hpp"
#include "support/json.hpp"

namespace kelvo_test {

// A JSON text string, escaped as the record writers escape it.
inline std::string json_text(std::string_view text) {
  std::string out;
  kelvo_support::json::Writer writer(out);
  writer.string(text);
  return out;
}

// `count` copies of `item` as a JSON list.
inline std::string json_list(std::size_t count, std::string_view item) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += item;
  }
  return out + "]";
}

// An object as ordered keys with raw JSON values.
class JsonFields {
 public:
  JsonFields(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The value of `key` replaced, or the key added at the end when it is not there.
  JsonFields with(std::string_view key, std::string value) const {
    JsonFields copy = *this;
    for (auto& field : copy.fields_) {
      if (field.first == key) {
        field.second = std::move(value);
        return copy;
      }
    }
    copy.fields_.emplace_back(std::string(key), std::move(value));
    return copy;
  }

  JsonFields without(std::string_view key) const {
    JsonFields copy = *this;
    std::erase_if(copy.fields_, [&](const auto& field) { return field.first == key; });
    return copy;
  }

  // `key` added once more at the end, even when it is there already.
  JsonFields plus(std::string_view key, std::string value) const {
    JsonFields copy = *this;
    copy.fields_.emplace_back(std::string(key), std::move(value));
    return copy;
  }

  std::string text() const {
    std::string out = "{";
    for (const auto& [key, value] : fields_) {
      if (out.size() > 1) out += ',';
      out += json_text(key) + ":" + value;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// `text` followed by spaces up to `size` bytes; only white space may follow a document's value.
inline std::string padded_to(std::string text, std::size_t size) {
  EXPECT_LE(text.size(), size);
  text.resize(size, ' ');
  return text;
}

struct ParseCase {
  std::string name;
  std::string document;
  bool accepted;
};

// Runs `parse` over every case; a refusal must be `refusal` and nothing else.
template <class Parse>
void expect_verdicts(Parse parse, const std::vector<ParseCase>& cases,
                     kelvo_agent_core::runner::RunnerError refusal) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = parse(c.document);
    EXPECT_EQ(verdict.has_value(), c.accepted);
    if (!verdict) {
      EXPECT_EQ(verdict.error(), refusal) << kelvo_agent_core::runner::debug_name(verdict.error());
    }
  }
}

}  // namespace kelvo_test
