#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/fixture.hpp"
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

// Only a canonical point of the prime-order subgroup other than the neutral point is a key, so
// that a signature under it stands for one private scalar. The eight points of small order, the
// key of RFC 8032's first test plus points of order 2, 4 and 8 and the other spellings were
// computed apart from this code, by the repository fixture's own arithmetic.
TEST(Ed25519, OnlyCanonicalPointsOfThePrimeOrderSubgroupAreKeys) {
  using Fault = Ed25519PointFault;
  struct Row {
    const char* what;
    const char* encoded;
    std::optional<Fault> fault;
  };
  const Row rows[] = {
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", {}},
      {"RFC 8032 key 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {}},
      {"RFC 8032 key 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {}},
      {"RFC 8032 key 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", {}},
      {"neutral point", "0100000000000000000000000000000000000000000000000000000000000000",
       Fault::SmallOrder},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       Fault::SmallOrder},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000",
       Fault::SmallOrder},
      {"order 4, negated", "0000000000000000000000000000000000000000000000000000000000000080",
       Fault::SmallOrder},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       Fault::SmallOrder},
      {"order 8, negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       Fault::SmallOrder},
      {"order 8, thrice", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       Fault::SmallOrder},
      {"order 8, thrice negated",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", Fault::SmallOrder},
      {"neutral point as y = p + 1",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", Fault::NonCanonical},
      {"neutral point with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", Fault::NonCanonical},
      {"order 2 with the sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", Fault::NonCanonical},
      {"order 4 as y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       Fault::NonCanonical},
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000",
       Fault::NotOnCurve},
      {"RFC 8032 key 1 plus order 8",
       "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245", Fault::MixedOrder},
      {"RFC 8032 key 1 plus order 4",
       "ad38a8f0b22ab7ca46ecee7bbef12b5f336c182652fac34392f859dbd9666a7d", Fault::MixedOrder},
      {"RFC 8032 key 1 plus order 2",
       "16a567fe7d4ef5482ab4012c369bf8c5f11e8d0c2559dcda50fde59708f8aee5", Fault::MixedOrder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto encoded = unhex(row.encoded);
    ASSERT_EQ(encoded.size(), 32U);
    EXPECT_EQ(ed25519_point_fault(std::span(encoded).first<32>()), row.fault);
    const auto key = Ed25519PublicKey::from_raw(encoded);
    EXPECT_EQ(key.has_value(), !row.fault.has_value());
    if (row.fault) {
      EXPECT_EQ(key.error(), CryptoError::InvalidPublicKey);
    }
  }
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
    EXPECT_TRUE(pub.verify_sha256_digest(sha256(bytes_of("signed bytes")), signature)) << salt;
    EXPECT_FALSE(pub.verify_sha256_digest(sha256(bytes_of("signed bytez")), signature));
    signature[10] ^= 1;
    EXPECT_FALSE(pub.verify_sha256_digest(sha256(bytes_of("signed bytes")), signature));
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

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn word(unsigned long w) {
  Bn out(BN_new(), BN_free);
  BN_set_word(out.get(), w);
  return out;
}

// (n, e) as a SubjectPublicKeyInfo, built from its numbers as a document lists them, whatever
// they are.
std::vector<std::uint8_t> rsa_spki(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  Pkey owned(made);
  return spki_of(owned.get());
}

// (n, e) of a real modulus under each exponent.
std::vector<std::uint8_t> rsa_spki_with_exponent(EVP_PKEY* key, unsigned long e) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  const Bn modulus(n, BN_free);
  return rsa_spki(modulus.get(), word(e).get());
}

// Under e = 1 the encoded message is its own signature, and an even e is no permutation at all:
// neither needs a private key.
TEST(RsaPss, OnlyOddExponentsOfThreeOrMoreAreKeys) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  ASSERT_TRUE(key);
  const std::pair<unsigned long, bool> exponents[] = {{1, false}, {2, false}, {65536, false},
                                                      {3, true},  {5, true},  {65537, true}};
  for (const auto& [e, taken] : exponents) {
    SCOPED_TRACE(e);
    const auto parsed = RsaPssPublicKey::from_spki_der(rsa_spki_with_exponent(key.get(), e));
    EXPECT_EQ(parsed.has_value(), taken);
    if (!taken) {
      EXPECT_EQ(parsed.error(), CryptoError::InvalidPublicKey);
    }
  }
}

Bn prime_of(int bits) {
  Bn p(BN_new(), BN_free);
  EXPECT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
  return p;
}

Bn product(const BIGNUM* a, const BIGNUM* b) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn out(BN_new(), BN_free);
  EXPECT_EQ(BN_mul(out.get(), a, b, ctx.get()), 1);
  return out;
}

// (n, 65537), whatever n is.
std::vector<std::uint8_t> spki_of_modulus(const BIGNUM* n) {
  return rsa_spki(n, word(65537).get());
}

Bn power_of(const BIGNUM* base, unsigned long k) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn out(BN_new(), BN_free);
  EXPECT_EQ(BN_exp(out.get(), base, word(k).get(), ctx.get()), 1);
  return out;
}

Bn product_of(const std::vector<Bn>& factors) {
  Bn out = word(1);
  for (const Bn& f : factors) out = product(out.get(), f.get());
  return out;
}

// The 16,384-bit prime of tests/fixtures/keys, made once with `openssl prime -generate`.
Bn fixture_prime() {
  BIGNUM* n = nullptr;
  EXPECT_GT(BN_hex2bn(&n, kelvo_test::fixture_text("keys/rsa-prime-16384.hex").c_str()), 0);
  return Bn(n, BN_free);
}

// A modulus whose totient takes no factoring is no key: a prime, a perfect power, a multiple of
// a prime below 2^18. A product of large primes is, up to 16,384 bits; a modulus past that is
// refused for its size before any of its checks. A factor just past the trial division's reach
// is what the checks do not see.
TEST(RsaPss, ModuliAnyoneCanSignForAreNoKeys) {
  const Bn p = prime_of(1024);
  const Bn q = prime_of(1024);
  const Bn p683 = prime_of(683);
  const Bn p410 = prime_of(410);
  const Bn q2047 = prime_of(2047);
  const Bn q2033 = prime_of(2033);
  const Bn q2031 = prime_of(2031);
  std::vector<Bn> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(prime_of(1024));
  const Bn sound = product(p.get(), q.get());
  const Bn square = product(p.get(), p.get());
  const Bn cube = product(product(p683.get(), p683.get()).get(), p683.get());
  const Bn p410_squared = product(p410.get(), p410.get());
  const Bn fifth = product(product(p410_squared.get(), p410_squared.get()).get(), p410.get());
  const Bn times_three = product(word(3).get(), q2047.get());
  const Bn times_small = product(word(65521).get(), q2033.get());
  const Bn times_65537 = product(word(65537).get(), q2033.get());
  const Bn times_below_bound = product(word(262139).get(), q2031.get());
  const Bn times_past_bound = product(word(262147).get(), q2031.get());
  const Bn largest_sound = product_of(sixteen);
  const Bn eight = product_of(std::vector<Bn>(std::make_move_iterator(sixteen.begin()),
                                              std::make_move_iterator(sixteen.begin() + 8)));
  const Bn largest_square = product(eight.get(), eight.get());
  const Bn thirteenth = power_of(p.get(), 13);
  const Bn smallest_root = power_of(word(262147).get(), 859);
  const Bn prime = prime_of(2048);
  const Bn largest_prime = fixture_prime();
  Bn huge(BN_new(), BN_free);
  BN_set_bit(huge.get(), kRsaMaximumBits);
  BN_set_bit(huge.get(), 0);
  struct Row {
    const char* what;
    const BIGNUM* n;
    std::optional<CryptoError> refusal;
  };
  const Row rows[] = {
      {"p q", sound.get(), std::nullopt},
      {"sixteen primes of 1,024 bits", largest_sound.get(), std::nullopt},
      {"a prime", prime.get(), CryptoError::InvalidPublicKey},
      {"a prime of 16,384 bits", largest_prime.get(), CryptoError::InvalidPublicKey},
      {"p^2", square.get(), CryptoError::InvalidPublicKey},
      {"p^3", cube.get(), CryptoError::InvalidPublicKey},
      {"p^5", fifth.get(), CryptoError::InvalidPublicKey},
      {"p^13, 13,312 bits", thirteenth.get(), CryptoError::InvalidPublicKey},
      {"m^2 of 16,384 bits", largest_square.get(), CryptoError::InvalidPublicKey},
      {"262147^859, the smallest root trial division leaves", smallest_root.get(),
       CryptoError::InvalidPublicKey},
      {"3 q", times_three.get(), CryptoError::InvalidPublicKey},
      {"65521 q, the largest prime below 2^16", times_small.get(), CryptoError::InvalidPublicKey},
      {"65537 q", times_65537.get(), CryptoError::InvalidPublicKey},
      {"262139 q, the largest prime below 2^18", times_below_bound.get(),
       CryptoError::InvalidPublicKey},
      {"262147 q, past the trial division", times_past_bound.get(), std::nullopt},
      {"2^16384 + 1", huge.get(), CryptoError::KeyLength},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_GE(BN_num_bits(row.n), 2048);
    const auto key = RsaPssPublicKey::from_spki_der(spki_of_modulus(row.n));
    if (row.refusal) {
      EXPECT_EQ(key.error(), *row.refusal);
    } else {
      EXPECT_TRUE(key.has_value());
    }
  }
}

// A modulus is checked once whatever exponents it comes under, and its verdict holds for each.
TEST(RsaPss, EachModulusIsCheckedOnceWhateverItsExponent) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  ASSERT_TRUE(key);
  const Bn prime = prime_of(2048);
  RsaModulusChecks checks;
  for (const unsigned long e : {3UL, 5UL, 65537UL}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(RsaPssPublicKey::from_spki_der(rsa_spki(prime.get(), word(e).get()), checks).error(),
              CryptoError::InvalidPublicKey);
    EXPECT_EQ(checks.checked(), 1U);
  }
  for (const unsigned long e : {3UL, 65537UL}) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(RsaPssPublicKey::from_spki_der(rsa_spki_with_exponent(key.get(), e), checks));
    EXPECT_EQ(checks.checked(), 2U);
  }
  // An exponent refused for itself leaves the modulus unchecked.
  const Bn other_prime = prime_of(2048);
  EXPECT_EQ(
      RsaPssPublicKey::from_spki_der(rsa_spki(other_prime.get(), word(1).get()), checks).error(),
      CryptoError::InvalidPublicKey);
  EXPECT_EQ(checks.checked(), 2U);
}

// A PSS signature over `message` by the private exponent d of (n, e), CRT or not.
std::vector<std::uint8_t> pss_signature(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* settings = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &settings, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING), 1);
  const auto bytes = bytes_of(message);
  std::size_t size = 0;
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &size, bytes.data(), bytes.size()), 1);
  std::vector<std::uint8_t> signature(size);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, bytes.data(), bytes.size()), 1);
  signature.resize(size);
  return signature;
}

// A key taken unchecked verifies what its numbers verify, forgeries under a prime modulus or the
// neutral point among them; only its checks tell the forgery from a signature, and they run once
// per modulus however many keys share it.
TEST(UncheckedKeys, MatchWhatTheirNumbersVerifyAndOnlyTheirChecksRefuseForgeries) {
  const std::string message = "signed bytes";
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn prime = prime_of(2048);
  Bn p_minus_one(BN_new(), BN_free);
  Bn d(nullptr, BN_free);
  for (;;) {
    BN_sub(p_minus_one.get(), prime.get(), BN_value_one());
    d.reset(BN_mod_inverse(nullptr, word(65537).get(), p_minus_one.get(), ctx.get()));
    ERR_clear_error();
    if (d) break;
    prime = prime_of(2048);
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the numbers until the parameters are made.
  const Bn e = word(65537);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, prime.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(from.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_KEYPAIR, params.get()), 1);
  const Pkey forger(made);
  const auto forged = pss_signature(forger.get(), message);

  RsaModulusChecks checks;
  auto prime_key = RsaPssUncheckedKey::from_spki_der(spki_of_modulus(prime.get()));
  ASSERT_TRUE(prime_key);
  EXPECT_TRUE(prime_key->matches_sha256_digest(sha256(bytes_of(message)), forged));
  EXPECT_FALSE(prime_key->matches_sha256_digest(sha256(bytes_of("other bytes")), forged));
  EXPECT_GT(prime_key->check_work(checks), rsa_match_work(2048, 17));
  EXPECT_EQ(std::move(*prime_key).checked(checks).error(), CryptoError::InvalidPublicKey);
  EXPECT_EQ(checks.checked(), 1U);
  const auto again = RsaPssUncheckedKey::from_spki_der(rsa_spki(prime.get(), word(3).get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->check_work(checks), 0U);

  Pkey real(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  ASSERT_TRUE(real);
  const auto signature = pss_signature(real.get(), message);
  auto real_key = RsaPssUncheckedKey::from_spki_der(spki_of(real.get()));
  ASSERT_TRUE(real_key);
  EXPECT_TRUE(real_key->matches_sha256_digest(sha256(bytes_of(message)), signature));
  const auto sound = std::move(*real_key).checked(checks);
  ASSERT_TRUE(sound);
  EXPECT_TRUE(sound->verify_sha256_digest(sha256(bytes_of(message)), signature));
  EXPECT_EQ(checks.checked(), 2U);

  // The neutral point signs anything as R = the neutral point, S = 0.
  std::vector<std::uint8_t> neutral(32, 0);
  neutral[0] = 1;
  std::vector<std::uint8_t> neutral_signature(64, 0);
  neutral_signature[0] = 1;
  auto neutral_key = Ed25519UncheckedKey::from_raw(neutral);
  ASSERT_TRUE(neutral_key);
  EXPECT_TRUE(neutral_key->matches(bytes_of(message), neutral_signature));
  EXPECT_EQ(std::move(*neutral_key).checked().error(), CryptoError::InvalidPublicKey);
}

TEST(EcdsaP256, ThePointAtInfinityAndPointsOffTheCurveAreNoKeys) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  const auto spki = spki_of(key.get());
  ASSERT_EQ(spki.size(), 91U);
  EXPECT_TRUE(EcdsaP256PublicKey::from_spki_der(spki));
  // The same algorithm identifier over the one-byte point at infinity.
  std::vector<std::uint8_t> infinity{0x30, 0x19};
  infinity.insert(infinity.end(), spki.begin() + 2, spki.begin() + 23);
  infinity.insert(infinity.end(), {0x03, 0x02, 0x00, 0x00});
  EXPECT_EQ(EcdsaP256PublicKey::from_spki_der(infinity).error(), CryptoError::InvalidPublicKey);
  auto off_curve = spki;
  off_curve.back() ^= 1;
  EXPECT_EQ(EcdsaP256PublicKey::from_spki_der(off_curve).error(), CryptoError::InvalidPublicKey);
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
