#include "agent_core/seal/seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent_core/seal/shamir.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace {

namespace seal = kelvo_agent_core::seal;
namespace shamir = kelvo_agent_core::shamir;
using kelvo_support::crypto::bytes_of;

seal::SealKey key_of(std::uint8_t fill) {
  return seal::SealKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value();
}

TEST(Seal, RoundTripsAndEveryAlteredPieceFailsTheSameWay) {
  const auto key = key_of(7);
  for (std::string_view plain : {std::string_view(""), std::string_view("folder snapshot")}) {
    auto a = seal::seal_bytes(key, bytes_of("aad"), bytes_of(plain));
    auto b = seal::seal_bytes(key, bytes_of("aad"), bytes_of(plain));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ciphertext.size(), plain.size() + 16);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    auto opened = seal::open_bytes(key, bytes_of("aad"), a->nonce, a->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->span(), bytes_of(plain)));
  }
  auto sealed = seal::seal_bytes(key, bytes_of("aad"), bytes_of("body")).value();
  const seal::SealError decrypt{seal::SealErrorKind::Decrypt, {}};
  struct Case {
    const char* what;
    std::string aad;
    std::array<std::uint8_t, 12> nonce;
    std::vector<std::uint8_t> ciphertext;
    seal::SealKey key;
  };
  auto flip = [](auto bytes, std::size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  const std::vector<Case> cases = {
      {"aad", "aae", sealed.nonce, sealed.ciphertext, key},
      {"nonce", "aad", flip(sealed.nonce, 3), sealed.ciphertext, key},
      {"body", "aad", sealed.nonce, flip(sealed.ciphertext, 0), key},
      {"tag", "aad", sealed.nonce, flip(sealed.ciphertext, sealed.ciphertext.size() - 1), key},
      {"key", "aad", sealed.nonce, sealed.ciphertext, key_of(8)},
      {"15 bytes", "aad", sealed.nonce, std::vector<std::uint8_t>(15, 0), key},
  };
  for (const auto& c : cases) {
    auto opened = seal::open_bytes(c.key, bytes_of(c.aad), c.nonce, c.ciphertext);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), decrypt) << c.what;
  }
  EXPECT_EQ(decrypt.message(), "decryption failed: the ciphertext, key, or binding does not match");
  EXPECT_EQ(seal::kInvalidFolderMetadata.message(),
            "the envelope could not be decoded: invalid folder metadata");
  EXPECT_EQ(seal::kInvalidFolderMetadata.debug(), "Decode(invalid folder metadata)");
  EXPECT_EQ(seal::sha256_hex(std::string_view()),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Shamir, FieldVectorsAndPairwiseRecovery) {
  struct Vector {
    std::uint8_t secret, coefficient, y1, y2, y3;
  };
  for (const auto& v : {Vector{0x00, 0x80, 0x80, 0x1B, 0x9B}, Vector{0x53, 0xCA, 0x99, 0xDC, 0x16}}) {
    std::array<std::uint8_t, 32> secret{};
    std::array<std::uint8_t, 32> coefficients{};
    secret.fill(v.secret);
    coefficients.fill(v.coefficient);
    const auto shares = shamir::split_secret_with(secret, coefficients);
    EXPECT_EQ(shares[0].y[5], v.y1);
    EXPECT_EQ(shares[1].y[5], v.y2);
    EXPECT_EQ(shares[2].y[5], v.y3);
    for (auto [i, j] : {std::pair{2, 0}, std::pair{0, 1}, std::pair{1, 2}}) {
      const std::array pair{shares[static_cast<std::size_t>(i)], shares[static_cast<std::size_t>(j)]};
      auto combined = shamir::combine_shares(pair);
      ASSERT_TRUE(combined);
      EXPECT_TRUE(std::ranges::equal(combined->span(), secret)) << i << j;
    }
  }
  for (unsigned a = 1; a < 256; ++a) {
    EXPECT_EQ(shamir::gf_mul(static_cast<std::uint8_t>(a), shamir::gf_inv(static_cast<std::uint8_t>(a))), 1) << a;
  }
}

TEST(Shamir, CombineRefusesBadAndTooFewShares) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(9);
  auto shares = shamir::split_secret(secret).value();
  auto bad = shares[0];
  bad.x = 4;
  auto zero = shares[1];
  zero.x = 0;
  struct Case {
    std::vector<shamir::Share> shares;
    std::optional<shamir::ShamirError> error;
  };
  const std::vector<Case> cases = {
      {{}, shamir::ShamirError::NotEnoughShares},
      {{shares[0], shares[0]}, shamir::ShamirError::NotEnoughShares},
      {{shares[0], shares[1], bad}, shamir::ShamirError::Code},
      {{zero, shares[1], shares[2]}, shamir::ShamirError::Code},
      // A later share with a known x is ignored whatever its y.
      {{shares[2], shares[2], shares[0]}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto combined = shamir::combine_shares(cases[i].shares);
    if (cases[i].error) {
      ASSERT_FALSE(combined) << i;
      EXPECT_EQ(combined.error(), *cases[i].error) << i;
    } else {
      ASSERT_TRUE(combined) << i;
      EXPECT_TRUE(std::ranges::equal(combined->span(), secret)) << i;
    }
  }
}

TEST(Shamir, RecoveryCodeTextRoundTripsAndRefusesDamage) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x5a);
  const auto shares = shamir::split_secret(secret).value();
  const std::string code(shamir::encode_recovery_code(shares[1]).view());
  ASSERT_EQ(code.size(), 67u);
  EXPECT_TRUE(code.starts_with("kelvo-recover-v1."));
  EXPECT_EQ(shamir::parse_recovery_code(" \t" + code + "\n").value(), shares[1]);

  // One body character changed, kept within the alphabet and the x byte untouched.
  std::string typo = code;
  typo[40] = typo[40] == 'A' ? 'B' : 'A';
  std::string upper = code;
  std::transform(upper.begin(), upper.begin() + 5, upper.begin(), ::toupper);
  std::string bad_x = code;
  bad_x[17] = 'B';  // x becomes 4..7
  struct Case {
    std::string text;
    shamir::ShamirError error;
  };
  const std::vector<Case> cases = {
      {typo, shamir::ShamirError::Checksum},
      {upper, shamir::ShamirError::Code},
      {code + "=", shamir::ShamirError::Code},
      {code.substr(0, 66), shamir::ShamirError::Code},
      {code + "AA", shamir::ShamirError::Code},
      {"kelvo-recover-v1", shamir::ShamirError::Code},
      {code.substr(0, 17) + std::string(50, '+'), shamir::ShamirError::Code},
      {bad_x, shamir::ShamirError::Code},
  };
  for (const auto& c : cases) {
    auto parsed = shamir::parse_recovery_code(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  EXPECT_EQ(shamir::message(shamir::ShamirError::Code),
            "the recovery code is not a valid kelvo-recover-v1 code");
  EXPECT_EQ(shamir::message(shamir::ShamirError::Checksum),
            "the recovery code's checksum does not match \u2014 a typo or a corrupted code");
}

}  // namespace
