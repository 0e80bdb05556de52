#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace kelvo_support::base64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string_view plain;
    std::string_view standard;
    std::string_view url;
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"f", "Zg==", "Zg"},
           Case{"fo", "Zm8=", "Zm8"},
           Case{"foo", "Zm9v", "Zm9v"},
           Case{"foob", "Zm9vYg==", "Zm9vYg"},
           Case{"fooba", "Zm9vYmE=", "Zm9vYmE"},
           Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
           Case{"\xfb\xff\xbf", "+/+/", "-_-_"},
       }) {
    const auto plain = bytes_of(c.plain);
    EXPECT_EQ(encode_standard(plain), c.standard);
    EXPECT_EQ(encode_url(plain), c.url);
    EXPECT_EQ(decode_standard(c.standard), plain) << c.standard;
    EXPECT_EQ(decode_url(c.url), plain) << c.url;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t length = 0; length <= 300; ++length) {
    const auto standard = encode_standard(bytes);
    const auto url = encode_url(bytes);
    EXPECT_EQ(standard.size() % 4, 0u);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(decode_standard(standard), bytes) << length;
    EXPECT_EQ(decode_url(url), bytes) << length;
    bytes.push_back(static_cast<std::uint8_t>(length * 167 + 13));
  }
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Z===",      // three pads
      "====",      // only padding
      "Zh==",      // spare bits set in a one-byte tail
      "Zm9=",      // spare bits set in a two-byte tail
      "Zm=v",      // padding in the middle of a group
      "Zg==Zg==",  // padding before the end
      "Zm9v\n",    // whitespace
      " Zm9v",    "Zm9v YmFy",
      "Zm9-",  // URL alphabet
      "Zm9_",
      "Zm9\x80",  // non-ASCII
      "Zm9\0"sv,  // NUL
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(decode_standard(text).has_value()) << text;
  }
}

TEST(Base64, UrlDecoderRefusesNonCanonicalText) {
  for (std::string_view text : {
           "Zg==",  // padding is never accepted
           "Zm8=",
           "Z",  // a lone final character carries no whole byte
           "Zm9vY",
           "Zh",  // spare bits
           "Zm9",
           "Zm9+",  // standard alphabet
           "Zm9/",
           "Zm9v\n",
           "Zm 9v",
       }) {
    EXPECT_FALSE(decode_url(text).has_value()) << text;
  }
}

TEST(Base64, UrlCharactersAreExactlyTheUrlAlphabet) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    EXPECT_EQ(is_url_char(c), alphabet.find(c) != std::string_view::npos) << code;
  }
}

}  // namespace
}  // namespace kelvo_support::base64
