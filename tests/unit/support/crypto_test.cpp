#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"
#include "support/hex_bytes.hpp"

namespace kelvo_support::crypto {
namespace {

using kelvo_test::unhex;

std::string hex_of(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
  return std::vector<std::uint8_t>(count, byte);
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_of(sha256(bytes_of(c.input))), c.digest) << c.input;
  }
}

TEST(Sha256, StreamingMatchesOneShotAndStartsOverAfterFinish) {
  // One million 'a' fed in uneven pieces that cross block boundaries.
  const std::string piece(997, 'a');
  Sha256 hasher;
  std::size_t fed = 0;
  while (fed < 1'000'000) {
    const std::size_t n = std::min(piece.size(), 1'000'000 - fed);
    hasher.update(bytes_of(std::string_view(piece).substr(0, n)));
    fed += n;
  }
  EXPECT_EQ(hex_of(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  hasher.update(bytes_of("ab"));
  hasher.update(bytes_of(""));
  hasher.update(bytes_of("c"));
  EXPECT_EQ(hasher.finish(), sha256(bytes_of("abc")));
  EXPECT_EQ(hasher.finish(), sha256({}));
}

TEST(HmacSha256, KnownAnswers) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string_view mac;
  };
  const Case cases[] = {
      // RFC 4231 cases 1, 2 and 6 (a key longer than the block is hashed first).
      {repeated(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_of(hmac_sha256(c.key, bytes_of(c.data))), c.mac) << c.data;
  }
}

TEST(HkdfSha256, KnownAnswersFromRfc5869) {
  struct Case {
    std::string_view ikm, salt, info;
    std::size_t length;
    std::string_view okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length);
    ASSERT_TRUE(okm.has_value()) << message(okm.error());
    EXPECT_EQ(hex_of(okm->span()), c.okm);
  }
}

TEST(HkdfSha256, OutputLengthBounds) {
  const auto ikm = repeated(1, 32);
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 0).error(), CryptoError::OutputLength);
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1).error(), CryptoError::OutputLength);
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 255 * 32).value().size(), 255u * 32);
}

struct GcmVector {
  std::string_view name, key, nonce, plaintext, aad, ciphertext, tag;
};

// Test cases 13, 14 and 16 of the original GCM paper (256-bit keys).
const GcmVector kGcmVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one-block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with-aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, KnownAnswersSealAndOpen) {
  for (const GcmVector& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key), nonce = unhex(v.nonce), aad = unhex(v.aad);
    auto sealed = aes256gcm_seal(key, nonce, unhex(v.plaintext), aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex_of(*sealed), std::string(v.ciphertext) + std::string(v.tag));
    auto opened = aes256gcm_open(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex_of(opened->span()), v.plaintext);
  }
}

TEST(Aes256Gcm, AnyAlterationFailsAuthentication) {
  const GcmVector& v = kGcmVectors[2];
  const auto key = unhex(v.key), nonce = unhex(v.nonce), aad = unhex(v.aad);
  const auto sealed = aes256gcm_seal(key, nonce, unhex(v.plaintext), aad).value();

  auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> key, nonce, sealed, aad;
  };
  const Case cases[] = {
      {"body", key, nonce, flipped(sealed, 0), aad},
      {"tag", key, nonce, flipped(sealed, sealed.size() - 1), aad},
      {"aad", key, nonce, sealed, flipped(aad, 3)},
      {"missing aad", key, nonce, sealed, {}},
      {"nonce", key, flipped(nonce, 11), sealed, aad},
      {"key", flipped(key, 31), nonce, sealed, aad},
      {"truncated", key, nonce, std::vector(sealed.begin(), sealed.end() - 1), aad},
      {"shorter than a tag", key, nonce, std::vector(sealed.begin(), sealed.begin() + 15), aad},
  };
  for (const Case& c : cases) {
    auto opened = aes256gcm_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), CryptoError::Authentication) << c.name;
  }
}

TEST(Aes256Gcm, RefusesWrongKeyAndNonceLengths) {
  const auto key = repeated(7, 32), nonce = repeated(9, 12);
  EXPECT_EQ(aes256gcm_seal(repeated(7, 16), nonce, {}, {}).error(), CryptoError::KeyLength);
  EXPECT_EQ(aes256gcm_seal(key, repeated(9, 16), {}, {}).error(), CryptoError::NonceLength);
  EXPECT_EQ(aes256gcm_open(repeated(7, 31), nonce, repeated(0, 16), {}).error(),
            CryptoError::KeyLength);
  EXPECT_EQ(aes256gcm_open(key, repeated(9, 8), repeated(0, 16), {}).error(),
            CryptoError::NonceLength);
}

TEST(X25519, Rfc7748KeyAgreement) {
  const auto alice = X25519PrivateKey::from_bytes(
                         unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                         .value();
  const auto bob = X25519PrivateKey::from_bytes(
                       unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))
                       .value();
  EXPECT_EQ(hex_of(alice.public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(bob.public_key()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string_view shared =
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_of(alice.shared_secret(bob.public_key()).value().span()), shared);
  EXPECT_EQ(hex_of(bob.shared_secret(alice.public_key()).value().span()), shared);
}

TEST(X25519, GeneratedKeysAgreeAndDiffer) {
  const auto a = X25519PrivateKey::generate().value();
  const auto b = X25519PrivateKey::generate().value();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_TRUE(std::ranges::equal(a.shared_secret(b.public_key()).value().span(),
                                 b.shared_secret(a.public_key()).value().span()));
}

TEST(X25519, RefusesSmallOrderPeersAndWrongLengths) {
  const auto key = X25519PrivateKey::generate().value();
  // u = 0 and u = 1 are points of small order: every private key gives the all-zero secret.
  const auto zero = repeated(0, 32);
  auto one = repeated(0, 32);
  one[0] = 1;
  EXPECT_EQ(key.shared_secret(zero).error(), CryptoError::WeakSharedSecret);
  EXPECT_EQ(key.shared_secret(one).error(), CryptoError::WeakSharedSecret);
  EXPECT_EQ(key.shared_secret(repeated(9, 31)).error(), CryptoError::KeyLength);
  EXPECT_EQ(X25519PrivateKey::from_bytes(repeated(9, 33)).error(), CryptoError::KeyLength);
}

// The NIST example of ECDSA with P-256 and SHA-256 ("Example of ECDSA with P-256").
TEST(EcdsaP256, VerifiesPublishedExample) {
  const auto spki = unhex(
      "3059301306072a8648ce3d020106082a8648ce3d030107034200"
      "04b7e08afdfe94bad3f1dc8c734798ba1c62b3a0ad1e9ea2a38201cd0889bc7a19"
      "3603f747959dbf7a4bb226e41928729063adc7ae43529e61b563bbc606cc5e09");
  const auto signature = unhex(
      "3045"
      "02202b42f576d07f4165ff65d1f3b1500f81e44c316f1f0b3ef57325b69aca46104f"
      "022100dc42c2122d6392cd3e3a993a89502a8198c1886fe69d262c4b329bdb6b63faf1");
  const auto key = EcdsaP256PublicKey::from_spki_der(spki).value();
  EXPECT_TRUE(key.verify_sha256(bytes_of("Example of ECDSA with P-256"), signature));
  EXPECT_FALSE(key.verify_sha256(bytes_of("Example of ECDSA with P-257"), signature));
}

TEST(EcdsaP256, SignsAndSurvivesPkcs8AndSpkiRoundTrips) {
  const auto original = EcdsaP256PrivateKey::generate().value();
  const auto pkcs8_secret = original.to_pkcs8_der().value();
  const std::vector<std::uint8_t> pkcs8(pkcs8_secret.span().begin(), pkcs8_secret.span().end());
  const auto spki = original.public_key_spki_der().value();
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_EQ(hex_of(std::span(spki).first(27)),
            "3059301306072a8648ce3d020106082a8648ce3d03010703420004");

  const auto reloaded = EcdsaP256PrivateKey::from_pkcs8_der(pkcs8).value();
  EXPECT_EQ(reloaded.public_key_spki_der().value(), spki);
  EXPECT_TRUE(std::ranges::equal(reloaded.to_pkcs8_der().value().span(), pkcs8));

  const auto public_key = EcdsaP256PublicKey::from_spki_der(spki).value();
  const auto message = bytes_of("kelvo statement\nline two");
  const auto signature = reloaded.sign_sha256(message).value();
  EXPECT_LE(signature.size(), 72u);
  EXPECT_EQ(signature[0], 0x30);
  EXPECT_TRUE(public_key.verify_sha256(message, signature));

  auto altered = signature;
  altered.back() ^= 0x01;
  EXPECT_FALSE(public_key.verify_sha256(message, altered));
  EXPECT_FALSE(public_key.verify_sha256(bytes_of("kelvo statement\nline 2"), signature));
  EXPECT_FALSE(public_key.verify_sha256(message, {}));

  const auto stranger = EcdsaP256PrivateKey::generate().value();
  EXPECT_FALSE(public_key.verify_sha256(message, stranger.sign_sha256(message).value()));
}

struct ForeignKey {
  std::vector<std::uint8_t> pkcs8, spki;
};

ForeignKey make_foreign_key(const char* type, const char* curve) {
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(key, nullptr);
  ForeignKey out;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* buffer = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &buffer);
  out.pkcs8.assign(buffer, buffer + length);
  OPENSSL_free(buffer);
  PKCS8_PRIV_KEY_INFO_free(info);
  buffer = nullptr;
  length = i2d_PUBKEY(key, &buffer);
  out.spki.assign(buffer, buffer + length);
  OPENSSL_free(buffer);
  EVP_PKEY_free(key);
  return out;
}

// A stored key whose public point is kept compressed still gives the 91-byte uncompressed form.
TEST(EcdsaP256, CompressedStoredPointStillGivesTheUncompressedKey) {
  const auto pkcs8 = unhex(
      "3067020100301306072a8648ce3d020106082a8648ce3d030107044d304b0201010420f9df71705e8281b5c9a2"
      "ee6eb9f0f3264d61d35965cf78a8f04b26da926139f8a12403220003dd4c71b3318e1c806391bb0496d84f6176"
      "f118fde26e4d3223ddc969f00f30c7");
  const auto key = EcdsaP256PrivateKey::from_pkcs8_der(pkcs8).value();
  const auto spki = key.public_key_spki_der().value();
  EXPECT_EQ(hex_of(spki),
            "3059301306072a8648ce3d020106082a8648ce3d030107034200"
            "04dd4c71b3318e1c806391bb0496d84f6176f118fde26e4d3223ddc969f00f30c7"
            "64412d61327e4be04b522bfd27f859ce241ea48a3287f1ac7c7638be39b2e805");
  const std::vector<std::uint8_t> message{'m'};
  EXPECT_TRUE(EcdsaP256PublicKey::from_spki_der(spki).value().verify_sha256(
      message, key.sign_sha256(message).value()));
}

TEST(EcdsaP256, RefusesOtherCurvesAndKeyTypes) {
  struct Case {
    const char* type;
    const char* curve;
  };
  for (const Case& c : {Case{"EC", "P-384"}, Case{"EC", "secp256k1"}, Case{"X25519", nullptr},
                        Case{"ED25519", nullptr}}) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.curve ? c.curve : ""));
    const ForeignKey foreign = make_foreign_key(c.type, c.curve);
    EXPECT_EQ(EcdsaP256PrivateKey::from_pkcs8_der(foreign.pkcs8).error(),
              CryptoError::WrongKeyType);
    EXPECT_EQ(EcdsaP256PublicKey::from_spki_der(foreign.spki).error(), CryptoError::WrongKeyType);
  }
}

TEST(EcdsaP256, RefusesMalformedDer) {
  const auto key = EcdsaP256PrivateKey::generate().value();
  const auto pkcs8_secret = key.to_pkcs8_der().value();
  std::vector<std::uint8_t> pkcs8(pkcs8_secret.span().begin(), pkcs8_secret.span().end());
  auto spki = key.public_key_spki_der().value();
  pkcs8.push_back(0);
  spki.push_back(0);
  EXPECT_EQ(EcdsaP256PrivateKey::from_pkcs8_der(pkcs8).error(), CryptoError::InvalidPrivateKey);
  EXPECT_EQ(EcdsaP256PublicKey::from_spki_der(spki).error(), CryptoError::InvalidPublicKey);
  pkcs8.resize(pkcs8.size() / 2);
  spki.resize(spki.size() / 2);
  EXPECT_EQ(EcdsaP256PrivateKey::from_pkcs8_der(pkcs8).error(), CryptoError::InvalidPrivateKey);
  EXPECT_EQ(EcdsaP256PublicKey::from_spki_der(spki).error(), CryptoError::InvalidPublicKey);
  EXPECT_EQ(EcdsaP256PrivateKey::from_pkcs8_der({}).error(), CryptoError::InvalidPrivateKey);
  EXPECT_EQ(EcdsaP256PublicKey::from_spki_der({}).error(), CryptoError::InvalidPublicKey);
}

TEST(Random, FillsBuffersWithFreshBytes) {
  const auto a = random_bytes(32).value();
  const auto b = random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).value().empty());
}

}  // namespace
}  // namespace kelvo_support::crypto
