#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelvo_support {
namespace {

constexpr std::string_view kCanonical = "123e4567-e89b-12d3-a456-426614174000";

TEST(Uuid, ReadsEveryAcceptedFormToTheSameValue) {
  for (std::string_view text : {
           "123e4567-e89b-12d3-a456-426614174000",
           "123E4567-E89B-12D3-A456-426614174000",
           "123e4567e89b12d3a456426614174000",
           "123E4567E89B12D3A456426614174000",
           "{123e4567-e89b-12d3-a456-426614174000}",
           "{123E4567-E89B-12D3-A456-426614174000}",
           "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
           "urn:uuid:123E4567-E89B-12D3-A456-426614174000",
       }) {
    const auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(uuid->to_string(), kCanonical) << text;
  }
}

TEST(Uuid, RefusesMalformedText) {
  for (std::string_view text : {
           "",
           "123e4567-e89b-12d3-a456-42661417400",     // one digit short
           "123e4567-e89b-12d3-a456-4266141740000",   // one digit long
           "123e4567-e89b12d3-a456-4266141740000",    // hyphen moved
           "123e4567e-89b-12d3-a456-426614174000",    // hyphen moved, same length
           "123e4567_e89b_12d3_a456_426614174000",    // wrong joiner
           "123g4567-e89b-12d3-a456-426614174000",    // not hex
           "123e4567e89b12d3a45642661417400",         // 31 plain digits
           "123e4567-e89b12d3a45642661417400",        // hyphen inside 32 characters
           " 123e4567-e89b-12d3-a456-426614174000",   // leading space (37)
           "{123e4567e89b12d3a456426614174000}",      // braces need the hyphenated form
           "{123e4567-e89b-12d3-a456-426614174000",   // unbalanced brace
           "(123e4567-e89b-12d3-a456-426614174000)",  // other brackets
           "URN:UUID:123e4567-e89b-12d3-a456-426614174000",
           "urn:uuid:{123e4567-e89b-12d3-a456-426614174000}",
           "urn:uuid:123e4567e89b12d3a456426614174000",
           "+23e4567-e89b-12d3-a456-426614174000",
       }) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(Uuid, ReportsVersionAndVariantWithoutRequiringThem) {
  struct Case {
    std::string_view text;
    int version;
    bool rfc4122;
  };
  for (const Case& c : {
           Case{"00000000-0000-0000-0000-000000000000", 0, false},
           Case{"123e4567-e89b-12d3-a456-426614174000", 1, true},
           Case{"123e4567-e89b-42d3-bfff-426614174000", 4, true},
           Case{"123e4567-e89b-f2d3-c456-426614174000", 15, false},  // variant bits 11
           Case{"123e4567-e89b-52d3-7456-426614174000", 5, false},   // variant bits 01
       }) {
    const auto uuid = Uuid::parse(c.text);
    ASSERT_TRUE(uuid.has_value()) << c.text;
    EXPECT_EQ(uuid->version(), c.version) << c.text;
    EXPECT_EQ(uuid->is_rfc4122_variant(), c.rfc4122) << c.text;
  }
}

TEST(Uuid, DefaultIsNilAndBytesKeepTextOrder) {
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  const Uuid uuid({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                   0x0d, 0x0e, 0xff});
  EXPECT_EQ(uuid.to_string(), "00010203-0405-0607-0809-0a0b0c0d0eff");
  EXPECT_EQ(Uuid::parse(uuid.to_string()), uuid);
  // Ordering follows the bytes, as the text would sort.
  EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-0000000000ff"),
            *Uuid::parse("00000000-0000-0000-0000-000000000100"));
}

TEST(Uuid, GeneratesDistinctVersionFourValues) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid uuid = Uuid::generate_v4();
    EXPECT_EQ(uuid.version(), 4);
    EXPECT_TRUE(uuid.is_rfc4122_variant());
    EXPECT_EQ(Uuid::parse(uuid.to_string()), uuid);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kelvo_support
