#include "support/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_support {
namespace {

// SHA-256 of the empty input, a value every reader of these texts will meet.
constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DigestText, WritesAndReadsBackTheSameBytes) {
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  const std::string text = sha256_digest_text(digest);
  EXPECT_EQ(text, "sha256:070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
  EXPECT_TRUE(is_sha256_digest_text(text));
  EXPECT_EQ(parse_sha256_digest_text(text), digest);

  const auto empty = parse_sha256_digest_text(kEmptyDigest);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->front(), 0xe3);
  EXPECT_EQ(empty->back(), 0x55);
  EXPECT_EQ(sha256_digest_text(*empty), kEmptyDigest);
}

TEST(DigestText, RefusesEveryOtherForm) {
  const std::string hex(kEmptyDigest.substr(7));
  for (const std::string& text : {
           std::string(),
           std::string("sha256:"),
           hex,              // no prefix
           "SHA256:" + hex,  // prefix case
           "sha-256:" + hex,
           "sha512:" + hex,
           "sha256:" + hex.substr(1),            // 63 digits
           "sha256:" + hex + "0",                // 65 digits
           "sha256:" + hex.substr(0, 63) + "A",  // upper-case digit
           "sha256:" + hex.substr(0, 63) + "g",
           "sha256: " + hex.substr(1),  // space
           " sha256:" + hex,
           "sha256:" + hex + "\n",
       }) {
    EXPECT_FALSE(is_sha256_digest_text(text)) << text;
    EXPECT_FALSE(parse_sha256_digest_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kelvo_support
