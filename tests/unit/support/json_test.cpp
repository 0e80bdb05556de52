#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_support::json {
namespace {

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "1") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(JsonParse, AcceptsWellFormedValues) {
  const std::string cases[] = {
      "{}",
      "[]",
      " \t\r\n{\"a\" : [1, -0, 0.5, 1e3, -2.5E-3, true, false, null, \"x\"]}\r\n ",
      "\"only a string\"",
      "123",
      nested(kMaxDepth, '[', ']'),
      nested_objects(kMaxDepth),
      "{\"a\":1,\"a\":2}",  // repeats are kept for the record readers to judge
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(Document::parse(text).has_value()) << text;
  }
}

TEST(JsonParse, RefusesMalformedInputNamingWhereItFailed) {
  struct Case {
    std::string text;
    ErrorKind kind;
    Position where;
  };
  const Case cases[] = {
      {"", ErrorKind::Syntax, {1, 1}},
      {"\xEF\xBB\xBF{}", ErrorKind::Syntax, {1, 1}},
      {"{} {}", ErrorKind::TrailingCharacters, {1, 4}},
      {"{}x", ErrorKind::TrailingCharacters, {1, 3}},
      {"{\n  \"a\": tru\n}", ErrorKind::Syntax, {2, 8}},
      {"{\"a\":1,}", ErrorKind::Syntax, {1, 8}},
      {"[1,]", ErrorKind::Syntax, {1, 4}},
      {"{'a':1}", ErrorKind::Syntax, {1, 2}},
      {"[01]", ErrorKind::Syntax, {1, 3}},
      {"[1.]", ErrorKind::Syntax, {1, 4}},
      {"[.5]", ErrorKind::Syntax, {1, 2}},
      {"[+1]", ErrorKind::Syntax, {1, 2}},
      {"[-]", ErrorKind::Syntax, {1, 3}},
      {"[1e]", ErrorKind::Syntax, {1, 4}},
      {"[NaN]", ErrorKind::Syntax, {1, 2}},
      {"[1] // comment", ErrorKind::TrailingCharacters, {1, 5}},
      {"\"open", ErrorKind::Syntax, {1, 6}},
      {"\"tab\there\"", ErrorKind::Syntax, {1, 5}},
      {"\"\\x\"", ErrorKind::Syntax, {1, 2}},
      {"\"\\ud800\"", ErrorKind::Syntax, {1, 2}},
      {"\"\\udc00\\u0041\"", ErrorKind::Syntax, {1, 2}},
      {"\"\\u12g4\"", ErrorKind::Syntax, {1, 2}},
      {"\"\xc0\xaf\"", ErrorKind::Syntax, {1, 2}},          // overlong
      {"\"\xed\xa0\x80\"", ErrorKind::Syntax, {1, 2}},      // encoded surrogate
      {"\"\xf5\x80\x80\x80\"", ErrorKind::Syntax, {1, 2}},  // beyond U+10FFFF
      {"\"\xe2\x82\"", ErrorKind::Syntax, {1, 2}},          // truncated sequence
      {nested(kMaxDepth + 1, '[', ']'), ErrorKind::TooDeep, {1, kMaxDepth + 1}},
      {nested_objects(kMaxDepth + 1), ErrorKind::TooDeep, {1, kMaxDepth * 5 + 1}},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().kind, c.kind) << c.text << ": " << doc.error().to_string();
    EXPECT_EQ(doc.error().position, c.where) << c.text << ": " << doc.error().to_string();
  }
}

TEST(JsonParse, UnescapesStringsAndKeepsNumberLexemes) {
  auto doc = Document::parse(
      R"({"s":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","n":-12.50e+3,"k\u0041":true})");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const Value root = doc->root();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.member(0).value().string(),
            "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(root.member(1).value().number_lexeme(), "-12.50e+3");
  EXPECT_EQ(root.member(2).key, "kA");
  EXPECT_TRUE(root.member(2).value().boolean());
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f \xc3\xa9", "\"/ \x7f \xc3\xa9\""},
      {"", R"("")"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    append_escaped(out, text);
    EXPECT_EQ(out, expected);
    // Writers of secret text size their buffer by it before writing.
    EXPECT_EQ(escaped_size(text), out.size()) << expected;
    auto back = Document::parse(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->root().string(), text);
  }
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(3, static_cast<char>(byte));
    std::string out;
    append_escaped(out, text);
    EXPECT_EQ(escaped_size(text), out.size()) << "byte " << byte;
  }
}

TEST(JsonWrite, CompactLayoutWithCommasInPlace) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  w.signed_integer(-9223372036854775807 - 1);
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("b");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-9223372036854775808,{},null],"b":false})");
}

}  // namespace
}  // namespace kelvo_support::json
