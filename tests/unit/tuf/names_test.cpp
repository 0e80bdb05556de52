#include "tuf/names.hpp"

#include <gtest/gtest.h>

namespace kelvo_tuf {
namespace {

TEST(TargetName, NormalisedOrRefused) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Row rows[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/file-1_2.bin", "dir/sub/file-1_2.bin"},
      {"dir//file", "dir/file"},
      {"./dir/./file", "dir/file"},
      {"/dir/file", "dir/file"},
      {"dir/file/", "dir/file"},
      {"dir/../file", "file"},
      {"..", nullptr},
      {"../etc/passwd", nullptr},
      {"dir/../../x", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {".", nullptr},
      {"a\nb", nullptr},
      {"a\\b", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = normalize_target_name(row.in);
    if (row.out == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, row.out);
    }
  }
  EXPECT_FALSE(normalize_target_name(std::string_view("a\0b", 3)));
}

TEST(PathPattern, WildcardsStayInsideOneSegment) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Row rows[] = {
      {"dir/*", "dir/a", true},
      {"dir/*", "dir/a/b", false},
      {"dir/*", "dir", false},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"dir/x*", "dir/x1", true},
      {"dir/x*", "dir/y1", false},
      {"dir/*.tgz", "dir/a.b.tgz", true},
      {"dir/*.tgz", "dir/a.tgz.sig", false},
      {"dir/?", "dir/a", true},
      {"dir/?", "dir/ab", false},
      {"d?r/*", "d/r/a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"**", "", true},
      {"exact", "exact", true},
      {"exact", "exact2", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(path_pattern_matches(row.pattern, row.name), row.match)
        << row.pattern << " ~ " << row.name;
  }
}

TEST(PercentEncoding, SegmentsKeepTheirSlashesRoleNamesDoNot) {
  EXPECT_EQ(percent_encode_path("dir/b c.txt"), "dir/b%20c.txt");
  EXPECT_EQ(percent_encode_path("a/%/é"), "a/%25/%C3%A9");
  EXPECT_EQ(percent_encode("team/role"), "team%2Frole");
  EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(join_url("https://h/m", "x.json"), "https://h/m/x.json");
  EXPECT_EQ(join_url("https://h/m/", "x.json"), "https://h/m/x.json");
}

}  // namespace
}  // namespace kelvo_tuf
