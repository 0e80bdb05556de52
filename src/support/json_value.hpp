#pragma once

// Bridges between the record layer and Boost.JSON value trees: reading a record held inside a
// larger parsed document, writing a record into a value tree for printed documents, and the
// compact and sorted-key writers of value trees.

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace kelvo_support::json {

// A value tree holds each key once (the last of repeated keys), so repeats are not seen here.
std::expected<Document, ReadError> document_from_value(const boost::json::value& value);

// Parses text that our own writer produced into a value tree.
boost::json::value value_from_compact(std::string_view compact);

// `value` as a JSON boolean, or null when there is none.
boost::json::value bool_or_null(std::optional<bool> value);

// The member `key` of an object value; none when the value is no object or lacks the member.
const boost::json::value* find_member(const boost::json::value& value, std::string_view key);

// The member `key` of an object value; null when the value is no object or lacks the member.
const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key);

// Compact text of a value tree, with the record writer's escaping; keys in tree order or sorted
// bytewise at every level.
std::string write_value(const boost::json::value& value);
std::string write_sorted(const boost::json::value& value);

// Two-space indented text for files people edit, "key": value; keys in tree order or sorted.
std::string write_indented(const boost::json::value& value, bool sorted_keys);

template <class T>
std::expected<T, ReadError> read_value(const boost::json::value& value) {
  auto doc = document_from_value(value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read<T>(doc->root());
}

template <class T>
boost::json::value to_value(const T& record) {
  return value_from_compact(write(record));
}

template <class T>
std::string write_sorted_record(const T& record) {
  return write_sorted(to_value(record));
}

}  // namespace kelvo_support::json
