#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_support::text {
namespace {

TEST(DebugQuoted, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there\rcr", R"("tab\there\rcr")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\x94 \xF0\x9F\x99\x82",
       "\"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\x94 \xF0\x9F\x99\x82\""},
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
      {"bad\xFF", R"("bad\x{ff}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.input), c.quoted) << c.input;
}

TEST(Utf8, RefusesOverlongSurrogateAndTruncatedSequences) {
  EXPECT_TRUE(valid_utf8("ascii \xC3\xA9 \xF0\x9F\x99\x82"));
  for (const std::string bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(scalar_count("\xC3\xA9t\xC3\xA9"), 3U);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim(" \n\t summary \xC2\xA0"), "summary");
  EXPECT_EQ(trim("\xE2\x80\x83"
                 "a b\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trim("inner \t space"), "inner \t space");
  EXPECT_EQ(trim(" \n "), "");
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00A0\u3000 x y\t\u2029"), "x y");
  EXPECT_EQ(trim("\u00A0"), "");
  EXPECT_EQ(trim("é\u00A0"), "é");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
}

TEST(Text, LinesDropOneCarriageReturn) {
  EXPECT_EQ(lines("a\r\nb\r\r\n\nc\n"), (std::vector<std::string_view>{"a", "b\r", "", "c"}));
  EXPECT_TRUE(lines("").empty());
}

TEST(Text, Decimals) {
  EXPECT_EQ(parse_unsigned("+42"), 42u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned("256", 255), std::nullopt);
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "++1", "0x1"}) {
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed("+-1"), std::nullopt);
  EXPECT_EQ(parse_signed("-"), std::nullopt);
  EXPECT_EQ(parse_unsigned_reason("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_unsigned_reason("-").error(), "invalid digit found in string");
  EXPECT_EQ(parse_unsigned_reason("99999999999999999999").error(),
            "number too large to fit in target type");
}

TEST(Text, Utf8) {
  EXPECT_TRUE(valid_utf8("grüße \u20AC \U0001F600"));
  for (std::string_view bad :
       {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
  EXPECT_EQ(decode_lossy("a\xff"
                         "b\xe2\x82"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(first_chars("ééé", 2), "éé");
  EXPECT_EQ(scalar_count("ééé"), 3u);
}

TEST(Text, LowercaseKnowsCapitalsBeyondAscii) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"", true},
      {"https://example.com", true},
      {"https://Example.com", false},
      {"b\u00fccher \u00df \u03c3\u03c2 \u65e5\u672c", true},
      {"b\u00dccher", false},  // Latin capital U with diaeresis
      {"\u03a3", false},       // Greek capital sigma
      {"\u1e9e", false},       // capital sharp s
      {"\u0130", false},       // capital I with dot above
      {"\u2160", false},       // Roman numeral one
      {"\U00010400", false},   // Deseret capital long i
      {"a\xff\xc3", true},     // invalid bytes are left alone
      {"A\xff", false},
  };
  for (const auto& [text, lowercase] : cases) {
    EXPECT_EQ(is_lowercase(text), lowercase) << debug_quoted(text);
  }
}

// The ASCII forms leave every other byte alone, whatever locale the process runs in.
TEST(Text, AsciiFormsTouchOnlyAsciiBytes) {
  struct Case {
    std::string input;
    std::string lowered;
    std::string spaced;
    std::string ows;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", "Content-Length", "Content-Length"},
      {"\t ABC def \r\n", "\t abc def \r\n", "ABC def", "ABC def \r\n"},
      {"\v\f X \xC2\xA0", "\v\f x \xC2\xA0", "X \xC2\xA0", "\v\f X \xC2\xA0"},
      {"\xC3\x89T\xC3\x89 \xDE\xC0", "\xC3\x89t\xC3\x89 \xDE\xC0", "\xC3\x89T\xC3\x89 \xDE\xC0",
       "\xC3\x89T\xC3\x89 \xDE\xC0"},
      {" \t\n ", " \t\n ", "", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.input), c.lowered) << c.input;
    EXPECT_EQ(trim_ascii_space(c.input), c.spaced) << c.input;
    EXPECT_EQ(trim_ows(c.input), c.ows) << c.input;
    EXPECT_TRUE(ascii_iequal(c.input, c.lowered)) << c.input;
  }
  // Only ASCII capitals fold: a non-ASCII letter, a prefix or a near byte stays unequal.
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequal("content-length", "content-lengt"));
  EXPECT_FALSE(ascii_iequal("[", "{"));
}

}  // namespace
}  // namespace kelvo_support::text
