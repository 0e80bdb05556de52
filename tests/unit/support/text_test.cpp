#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_agent::text {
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
  EXPECT_EQ(trim_white_space(" \n\t summary \xC2\xA0"), "summary");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83"
                             "a b\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trim_white_space("inner \t space"), "inner \t space");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

}  // namespace
}  // namespace kelvo_agent::text
