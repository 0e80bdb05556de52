#include "support/json_record.hpp"

#include <algorithm>
#include <unordered_set>

namespace kelvo_support::json {
namespace {

// Echoes a short lexeme in an error; long or odd input is not repeated back.
std::string quoted_lexeme(std::string_view lexeme) {
  if (lexeme.size() > 40) return "a number";
  return std::string(lexeme);
}

bool plain_integer(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

ReadError make_error(ErrorKind kind, Value at, std::string message) {
  ReadError error;
  error.kind = kind;
  error.message = std::move(message);
  error.offset = at.offset();
  return error;
}

ReadError type_error(Value at, std::string_view expected) {
  return make_error(ErrorKind::Type, at,
                    "expected " + std::string(expected) + ", found " +
                        std::string(kind_name(at.kind())));
}

ReadStatus Form<bool>::read(Value v, bool& out) {
  if (v.kind() != Kind::Bool) return std::unexpected(type_error(v, "a boolean"));
  out = v.boolean();
  return {};
}

ReadStatus Form<std::string>::read(Value v, std::string& out) {
  if (v.kind() != Kind::String) return std::unexpected(type_error(v, "a string"));
  out.assign(v.string());
  return {};
}

ReadStatus Form<Uuid>::read(Value v, Uuid& out) {
  if (v.kind() != Kind::String) return std::unexpected(type_error(v, "a UUID"));
  auto id = Uuid::parse(v.string());
  if (!id) return std::unexpected(make_error(ErrorKind::InvalidValue, v, "invalid UUID"));
  out = *id;
  return {};
}

ReadStatus Form<Timestamp>::read(Value v, Timestamp& out) {
  if (v.kind() != Kind::String) return std::unexpected(type_error(v, "an RFC 3339 time"));
  auto time = Timestamp::parse_rfc3339(v.string());
  if (!time) return std::unexpected(make_error(ErrorKind::InvalidValue, v, "invalid RFC 3339 time"));
  out = *time;
  return {};
}

namespace detail {

ReadStatus read_unsigned(Value v, unsigned bits, std::uint64_t& out) {
  const std::string expected = "an unsigned " + std::to_string(bits) + "-bit integer";
  if (v.kind() != Kind::Number) return std::unexpected(type_error(v, expected));
  const std::string_view lexeme = v.number_lexeme();
  if (!plain_integer(lexeme) || lexeme.front() == '-') {
    return std::unexpected(
        make_error(ErrorKind::Type, v, "expected " + expected + ", found " + quoted_lexeme(lexeme)));
  }
  std::uint64_t n = 0;
  const auto result = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n);
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  if (result.ec != std::errc{} || n > max) {
    return std::unexpected(make_error(ErrorKind::Range, v,
                                      quoted_lexeme(lexeme) + " is out of range for " + expected));
  }
  out = n;
  return {};
}

ReadStatus read_signed(Value v, unsigned bits, std::int64_t& out) {
  const std::string expected = "a signed " + std::to_string(bits) + "-bit integer";
  if (v.kind() != Kind::Number) return std::unexpected(type_error(v, expected));
  const std::string_view lexeme = v.number_lexeme();
  if (!plain_integer(lexeme)) {
    return std::unexpected(
        make_error(ErrorKind::Type, v, "expected " + expected + ", found " + quoted_lexeme(lexeme)));
  }
  std::int64_t n = 0;
  const auto result = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n);
  const std::int64_t max = bits >= 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t min = bits >= 64 ? INT64_MIN : -(std::int64_t{1} << (bits - 1));
  if (result.ec != std::errc{} || n > max || n < min) {
    return std::unexpected(make_error(ErrorKind::Range, v,
                                      quoted_lexeme(lexeme) + " is out of range for " + expected));
  }
  out = n;
  return {};
}

namespace {
std::string known_words_text(const std::string_view* words, std::size_t count) {
  std::string text = count == 1 ? "the only word " : "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += '"';
    text += words[i];
    text += '"';
  }
  return text;
}

}  // namespace

std::string known_keys_text(const std::string_view* keys, std::size_t count) {
  if (count == 0) return "no keys";
  std::string text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += '`';
    text += keys[i];
    text += '`';
  }
  return text;
}

std::expected<std::size_t, ReadError> find_word(Value v, const std::string_view* words,
                                                std::size_t count) {
  std::string_view word;
  if (v.kind() == Kind::String) {
    word = v.string();
  } else if (v.kind() == Kind::Object && v.size() == 1 && v.member(0).value().is_null()) {
    word = v.member(0).key;
  } else {
    return std::unexpected(type_error(v, known_words_text(words, count)));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (words[i] == word) return i;
  }
  const std::string shown = word.size() > 64 ? std::string(word.substr(0, 64)) + "..." : std::string(word);
  return std::unexpected(make_error(ErrorKind::UnknownWord, v,
                                    "unknown word \"" + shown + "\", expected " +
                                        known_words_text(words, count)));
}

}  // namespace detail

void OtherMembers::keep_last_of_each_key() {
  // One pass from the end with a set: an answer may carry very many undeclared keys.
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(entries_.size(), false);
  for (std::size_t i = entries_.size(); i-- > 0;) keep[i] = seen.insert(entries_[i].key).second;
  if (seen.size() == entries_.size()) return;
  std::vector<Entry> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(kept);
}

}  // namespace kelvo_support::json
