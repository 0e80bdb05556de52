#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/hex_bytes.hpp"

namespace kelvo_support::crypto {
namespace {

using kelvo_test::unhex;

TEST(Ed25519, Rfc8032VectorsAndAlterations) {
  struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    const auto key = Ed25519PublicKey::from_raw(unhex(v.public_key)).value();
    const auto message = unhex(v.message);
    auto signature = unhex(v.signature);
    EXPECT_TRUE(key.verify(message, signature)) << v.public_key;
    auto other = message;
    other.push_back(0);
    EXPECT_FALSE(key.verify(other, signature));
    signature[5] ^= 1;
    EXPECT_FALSE(key.verify(message, signature));
    signature.pop_back();
    EXPECT_FALSE(key.verify(message, signature));
  }
  EXPECT_EQ(Ed25519PublicKey::from_raw(std::vector<std::uint8_t>(31)).error(),
            CryptoError::KeyLength);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::vector<std::uint8_t> spki_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::vector<std::uint8_t> pss_sign(EVP_PKEY* key, std::string_view message, int salt_length) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length);
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size());
  std::vector<std::uint8_t> signature(size);
  EVP_DigestSign(ctx.get(), signature.data(), &size, data, message.size());
  signature.resize(size);
  return signature;
}

TEST(RsaPss, VerifiesAnySaltLengthAndRefusesAlterations) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  ASSERT_TRUE(key);
  const auto pub = RsaPssPublicKey::from_spki_der(spki_of(key.get())).value();
  for (const int salt : {RSA_PSS_SALTLEN_DIGEST, RSA_PSS_SALTLEN_MAX, 0}) {
    auto signature = pss_sign(key.get(), "signed bytes", salt);
    EXPECT_TRUE(pub.verify_sha256(bytes_of("signed bytes"), signature)) << salt;
    EXPECT_FALSE(pub.verify_sha256(bytes_of("signed bytez"), signature));
    signature[10] ^= 1;
    EXPECT_FALSE(pub.verify_sha256(bytes_of("signed bytes"), signature));
  }
}

TEST(RsaPss, RefusesShortKeysOtherTypesAndMalformedDer) {
  Pkey small(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024)));
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(small && ec);
  EXPECT_EQ(RsaPssPublicKey::from_spki_der(spki_of(small.get())).error(), CryptoError::KeyLength);
  EXPECT_EQ(RsaPssPublicKey::from_spki_der(spki_of(ec.get())).error(), CryptoError::WrongKeyType);
  auto der = spki_of(small.get());
  der.push_back(0);
  EXPECT_EQ(RsaPssPublicKey::from_spki_der(der).error(), CryptoError::InvalidPublicKey);
  EXPECT_EQ(RsaPssPublicKey::from_spki_der({}).error(), CryptoError::InvalidPublicKey);
}

TEST(Sha512, KnownAnswers) {
  EXPECT_EQ(hex::encode(sha512(bytes_of("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex::encode(sha512(bytes_of(""))),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

}  // namespace
}  // namespace kelvo_support::crypto
