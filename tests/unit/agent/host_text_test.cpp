#include "agent/host_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo_agent::host_text {
namespace {

TEST(HostText, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00A0\u3000 x y\t\u2029"), "x y");
  EXPECT_EQ(trim("\u00A0"), "");
  EXPECT_EQ(trim("é\u00A0"), "é");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
}

TEST(HostText, LinesDropOneCarriageReturn) {
  EXPECT_EQ(lines("a\r\nb\r\r\n\nc\n"), (std::vector<std::string_view>{"a", "b\r", "", "c"}));
  EXPECT_TRUE(lines("").empty());
}

TEST(HostText, Decimals) {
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

TEST(HostText, Utf8) {
  EXPECT_TRUE(valid_utf8("grüße \u20AC \U0001F600"));
  for (std::string_view bad :
       {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
  EXPECT_EQ(decode_lossy("a\xff"
                         "b\xe2\x82"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(first_chars("ééé", 2), "éé");
  EXPECT_EQ(char_count("ééé"), 3u);
}

}  // namespace
}  // namespace kelvo_agent::host_text
