#include "support/hex.hpp"

#include <gtest/gtest.h>

namespace kelvo_support::hex {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(encode(bytes), "007fabff");
  EXPECT_EQ(decode("007FabfF"), bytes);
}

TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  for (std::string_view bad : {"0", "0g", "  ", "0x12"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("ABCDEF"));
}

}  // namespace
}  // namespace kelvo_support::hex
