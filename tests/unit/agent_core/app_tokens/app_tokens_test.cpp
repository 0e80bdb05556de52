#include "agent_core/app_tokens/app_tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>

namespace kelvo_agent_core::app_tokens {
namespace {

std::array<std::uint8_t, 32> counting_pepper(std::uint8_t first) {
  std::array<std::uint8_t, 32> pepper{};
  std::iota(pepper.begin(), pepper.end(), first);
  return pepper;
}

constexpr std::string_view kId = "3f2a09c1-0b4e-4c2d-9a11-5e6f7a8b9c0d";
const std::string kSecret(43, 'A');

TEST(AppTokens, MintedTokenParsesBackToItsIdAndSecret) {
  const auto minted = mint_app_token();
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->text.size(), kAppTokenLength);
  EXPECT_TRUE(minted->text.starts_with(kAppTokenPrefix));
  EXPECT_EQ(minted->token_id.version(), 4);
  const auto parsed = parse_app_token(minted->text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token_id, minted->token_id);
  EXPECT_EQ(parsed->secret, std::string_view(minted->text).substr(50));
  EXPECT_NE(mint_app_token()->text, minted->text);

  const auto secret = mint_secret_43();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), kSecretLength);
  EXPECT_TRUE(parse_app_token(std::string(kAppTokenPrefix) + std::string(kId) + "." + *secret));
}

TEST(AppTokens, ParsingAcceptsEveryUuidFormAndRefusesEveryBrokenShape) {
  const std::string prefix(kAppTokenPrefix);
  const auto expected_id = kelvo_support::Uuid::parse(kId);
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {prefix + std::string(kId) + "." + kSecret, true},
      {prefix + "3F2A09C1-0B4E-4C2D-9A11-5E6F7A8B9C0D." + kSecret, true},
      {prefix + "3f2a09c10b4e4c2d9a115e6f7a8b9c0d." + kSecret, true},
      {prefix + "{" + std::string(kId) + "}." + kSecret, true},
      {prefix + "urn:uuid:" + std::string(kId) + "." + kSecret, true},
      {prefix + std::string(kId) + "." + std::string(42, 'A'), false},
      {prefix + std::string(kId) + "." + std::string(44, 'A'), false},
      {prefix + std::string(kId) + "." + std::string(42, 'A') + "+", false},
      {prefix + std::string(kId) + "." + std::string(42, 'A') + "/", false},
      {prefix + std::string(kId) + "." + std::string(42, 'A') + "=", false},
      {prefix + std::string(kId) + "." + std::string(21, 'A') + "." + std::string(21, 'A'), false},
      {prefix.substr(0, 12), false},
      {"kelvo_api_v1_" + std::string(kId) + "." + kSecret, false},
      {prefix + std::string(kId) + kSecret, false},
      {prefix + "not-a-uuid." + kSecret, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_app_token(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), AppTokenError::InvalidFormat);
      continue;
    }
    EXPECT_EQ(parsed->token_id, *expected_id) << c.text;
    EXPECT_EQ(parsed->secret, kSecret);
  }
}

// Vectors from Python's hmac.new(pepper, label + b"\0" + value, sha256).hexdigest().
TEST(AppTokens, MacsEqualPythonHmacAndKeepTheirKindsApart) {
  const auto pepper = counting_pepper(0);
  EXPECT_EQ(app_token_mac(pepper, "abc"),
            "e7ca4f194801815a29827f37172abc582d07fb0e9a78b53af8f573b58a24fc61");
  EXPECT_EQ(presented_key_mac(pepper, "abc"),
            "c066720d2a581abb7519b66e4a953abb70e3dd30edd316166fe93483cf7f626c");
  EXPECT_EQ(app_token_mac(pepper, ""),
            "557ee53cc0645fa72d1090dfde1c7877eeb59ae94e79013443697e2026f65a23");
  EXPECT_NE(app_token_mac(counting_pepper(1), "abc"), app_token_mac(pepper, "abc"));

  const auto stored = app_token_mac(pepper, kSecret);
  EXPECT_TRUE(app_token_mac_matches(pepper, kSecret, stored));
  std::string upper = stored;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(toupper(c)); });
  EXPECT_FALSE(app_token_mac_matches(pepper, kSecret, upper));
  EXPECT_FALSE(app_token_mac_matches(pepper, kSecret, stored.substr(0, 63)));
  EXPECT_FALSE(app_token_mac_matches(pepper, "other", stored));

  EXPECT_TRUE(secrets_match(std::string_view(), std::string_view()));
  EXPECT_TRUE(secrets_match("same", "same"));
  EXPECT_FALSE(secrets_match("same", "sam"));
  EXPECT_FALSE(secrets_match("same", "samE"));

  const auto a = generate_app_token_pepper();
  const auto b = generate_app_token_pepper();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(message(AppTokenError::RandomnessUnavailable), "randomness was unavailable");
  EXPECT_EQ(message(AppTokenError::InvalidFormat), "the app token format is invalid");
}

}  // namespace
}  // namespace kelvo_agent_core::app_tokens
