#include "unit/tuf/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"

namespace kelvo_tuf::testing {
namespace {

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("libcrypto: ") + what);
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn n(BN_new());
  need(n != nullptr, "BN_new");
  return n;
}

Bn bn_word(unsigned long word) {
  Bn n = bn();
  need(BN_set_word(n.get(), word) == 1, "BN_set_word");
  return n;
}

Bn bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  need(EVP_PKEY_get_bn_param(key, name, &n) == 1, name);
  return Bn(n);
}

PrivateKey own(EVP_PKEY* key) {
  need(key != nullptr, "no key");
  return PrivateKey(key, EVP_PKEY_free);
}

// A key from RSA numbers; `selection` says whether the private ones are among them.
PrivateKey rsa_from(const std::vector<std::pair<const char*, const BIGNUM*>>& numbers,
                    int selection) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  need(build != nullptr, "OSSL_PARAM_BLD_new");
  for (const auto& [name, value] : numbers) {
    need(OSSL_PARAM_BLD_push_BN(build.get(), name, value) == 1, name);
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  need(params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
           EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) == 1,
       "EVP_PKEY_fromdata");
  return own(key);
}

Der spki_of(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int length = i2d_PUBKEY(key, &out);
  need(length > 0, "i2d_PUBKEY");
  Der der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// (n, e) in PEM, forged with the private exponent that `totient` gives; none when e has none.
std::optional<Listed> factored_listing(const BIGNUM* n, const BIGNUM* totient, unsigned long e) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  need(context != nullptr, "BN_CTX_new");
  const Bn exponent = bn_word(e);
  Bn d(BN_mod_inverse(nullptr, exponent.get(), totient, context.get()));
  if (!d) {
    ERR_clear_error();
    return std::nullopt;
  }
  const PrivateKey key = rsa_from(
      {{OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, exponent.get()}}, EVP_PKEY_PUBLIC_KEY);
  char* d_hex = BN_bn2hex(d.get());
  need(d_hex != nullptr, "BN_bn2hex");
  const std::string forge = R"({"kind":"rsa-factored","d":")" + std::string(d_hex) + R"("})";
  OPENSSL_free(d_hex);
  PrivateKey forger = rsa_from({{OSSL_PKEY_PARAM_RSA_N, n},
                                {OSSL_PKEY_PARAM_RSA_E, exponent.get()},
                                {OSSL_PKEY_PARAM_RSA_D, d.get()}},
                               EVP_PKEY_KEYPAIR);
  return Listed{"rsa", "rsassa-pss-sha256", public_pem(spki_of(key.get())), nullptr,
                forge, std::move(forger)};
}

}  // namespace

std::string public_pem(const Der& spki) {
  return "-----BEGIN PUBLIC KEY-----\n" + kelvo_support::base64::encode_standard(spki) +
         "\n-----END PUBLIC KEY-----\n";
}

Listed spelled_in_hex(Listed pem_listing) {
  const std::string_view pem = pem_listing.public_value;
  const std::size_t begin = pem.find('\n');
  const std::size_t end = pem.find("-----END");
  need(begin != std::string_view::npos && end != std::string_view::npos, "not PEM");
  std::string body;
  for (const char c : pem.substr(begin, end - begin)) {
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  const auto der = kelvo_support::base64::decode_standard(body);
  need(der.has_value(), "PEM body");
  pem_listing.public_value = kelvo_support::hex::encode(*der);
  return pem_listing;
}

Der Listed::sign(std::string_view message) const {
  const PrivateKey& key = signer ? signer : forger;
  need(key != nullptr, "a forged listing of this kind has no signer here");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_PKEY_CTX* settings = nullptr;  // owned by context
  const EVP_MD* digest = keytype == "ed25519" ? nullptr : EVP_sha256();
  need(context && EVP_DigestSignInit(context.get(), &settings, digest, nullptr, key.get()) == 1,
       "EVP_DigestSignInit");
  if (keytype == "rsa") {
    need(EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, RSA_PSS_SALTLEN_DIGEST) == 1,
         "PSS settings");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  need(EVP_DigestSign(context.get(), nullptr, &size, bytes, message.size()) == 1, "sign size");
  Der signature(size);
  need(EVP_DigestSign(context.get(), signature.data(), &size, bytes, message.size()) == 1,
       "EVP_DigestSign");
  signature.resize(size);
  return signature;
}

std::string Listed::private_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  need(out && PEM_write_bio_PrivateKey(out.get(), signer.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1,
       "PEM_write_bio_PrivateKey");
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(length));
}

Ed25519Key::Ed25519Key()
    : Ed25519Key([] {
        Der fresh(32);
        need(RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1, "RAND_bytes");
        return fresh;
      }()) {}

Ed25519Key::Ed25519Key(const Der& seed_bytes)
    : key(own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_bytes.data(),
                                           seed_bytes.size()))),
      seed(seed_bytes),
      raw(32) {
  std::size_t size = raw.size();
  need(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &size) == 1 && size == raw.size(),
       "EVP_PKEY_get_raw_public_key");
}

Listed Ed25519Key::listed(bool as_pem) const {
  return {"ed25519", "ed25519",
          as_pem ? public_pem(spki_of(key.get())) : kelvo_support::hex::encode(raw), key, ""};
}

Listed Ed25519Key::plus_torsion() const {
  return {"ed25519", "ed25519", "", nullptr,
          R"({"kind":"ed25519-torsion","seed":")" + kelvo_support::hex::encode(seed) + R"("})"};
}

Listed ed25519_neutral(bool canonical) {
  const std::string encoded =
      canonical ? "01" + std::string(62, '0') : "ee" + std::string(60, 'f') + "7f";
  return {"ed25519", "ed25519", encoded, nullptr, R"({"kind":"ed25519-neutral"})"};
}

EcdsaKey::EcdsaKey()
    : key(own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))), spki(spki_of(key.get())) {}

Listed EcdsaKey::listed(const Der& der, bool as_pem) const {
  return {"ecdsa", "ecdsa-sha2-nistp256",
          as_pem ? public_pem(der) : kelvo_support::hex::encode(der), key, ""};
}

Der EcdsaKey::with_point(std::uint8_t form) const {
  const bool odd = (spki.back() & 1) != 0;
  const Der x(spki.begin() + 27, spki.begin() + 59);
  Der point{static_cast<std::uint8_t>(form | (odd ? 1 : 0))};
  point.insert(point.end(), x.begin(), x.end());
  if (form == 0x06) point.insert(point.end(), spki.begin() + 59, spki.end());
  Der der{0x30, static_cast<std::uint8_t>(21 + 3 + point.size())};
  der.insert(der.end(), spki.begin() + 2, spki.begin() + 23);  // the algorithm identifier
  der.insert(der.end(), {0x03, static_cast<std::uint8_t>(point.size() + 1), 0x00});
  der.insert(der.end(), point.begin(), point.end());
  return der;
}

Der EcdsaKey::long_length() const {
  Der der{0x30, 0x81};
  der.insert(der.end(), spki.begin() + 1, spki.end());
  return der;
}

struct RsaModulus::Numbers {
  Bn p;
  Bn q;
  Bn n;
  Bn lambda;
  mutable std::map<unsigned long, PrivateKey> private_keys;  // by public exponent

  const PrivateKey& private_key(unsigned long e) const {
    auto& key = private_keys[e];
    if (key) return key;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    need(context != nullptr, "BN_CTX_new");
    const Bn exponent = bn_word(e);
    Bn d(BN_mod_inverse(nullptr, exponent.get(), lambda.get(), context.get()));
    need(d != nullptr, "exponent not invertible");
    Bn p1 = bn();
    Bn q1 = bn();
    Bn dp = bn();
    Bn dq = bn();
    need(BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
             BN_sub(q1.get(), q.get(), BN_value_one()) == 1 &&
             BN_mod(dp.get(), d.get(), p1.get(), context.get()) == 1 &&
             BN_mod(dq.get(), d.get(), q1.get(), context.get()) == 1,
         "CRT exponents");
    Bn coefficient(BN_mod_inverse(nullptr, q.get(), p.get(), context.get()));
    need(coefficient != nullptr, "CRT coefficient");
    key = rsa_from({{OSSL_PKEY_PARAM_RSA_N, n.get()},
                    {OSSL_PKEY_PARAM_RSA_E, exponent.get()},
                    {OSSL_PKEY_PARAM_RSA_D, d.get()},
                    {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                    {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
                    {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
                    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coefficient.get()}},
                   EVP_PKEY_KEYPAIR);
    return key;
  }
};

RsaModulus::RsaModulus(int bits) {
  auto numbers = std::make_shared<Numbers>();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  need(context != nullptr, "BN_CTX_new");
  const Bn three = bn_word(3);
  const Bn f4 = bn_word(RSA_F4);
  // Primes drawn for exponent 3 admit it; 65537 divides p - 1 or q - 1 only rarely.
  for (bool both = false; !both;) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> generate(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    need(generate && EVP_PKEY_keygen_init(generate.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_keygen_bits(generate.get(), bits) == 1 &&
             EVP_PKEY_CTX_set1_rsa_keygen_pubexp(generate.get(), three.get()) == 1 &&
             EVP_PKEY_generate(generate.get(), &raw) == 1,
         "RSA key generation");
    const PrivateKey generated = own(raw);
    numbers->p = bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    numbers->q = bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    numbers->n = bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_N);
    // lambda(n) = lcm(p - 1, q - 1)
    Bn p1 = bn();
    Bn q1 = bn();
    Bn product = bn();
    Bn divisor = bn();
    Bn common = bn();
    numbers->lambda = bn();
    need(BN_sub(p1.get(), numbers->p.get(), BN_value_one()) == 1 &&
             BN_sub(q1.get(), numbers->q.get(), BN_value_one()) == 1 &&
             BN_mul(product.get(), p1.get(), q1.get(), context.get()) == 1 &&
             BN_gcd(divisor.get(), p1.get(), q1.get(), context.get()) == 1 &&
             BN_div(numbers->lambda.get(), nullptr, product.get(), divisor.get(), context.get()) ==
                 1 &&
             BN_gcd(common.get(), f4.get(), numbers->lambda.get(), context.get()) == 1,
         "lambda(n)");
    both = BN_is_one(common.get()) == 1;
  }
  numbers_ = std::move(numbers);
}

Der RsaModulus::spki(unsigned long e, bool plus_lambda) const {
  Bn exponent = bn_word(e);
  if (plus_lambda) {
    need(BN_add(exponent.get(), exponent.get(), numbers_->lambda.get()) == 1, "BN_add");
  }
  const PrivateKey key = rsa_from(
      {{OSSL_PKEY_PARAM_RSA_N, numbers_->n.get()}, {OSSL_PKEY_PARAM_RSA_E, exponent.get()}},
      EVP_PKEY_PUBLIC_KEY);
  return spki_of(key.get());
}

Listed RsaModulus::listed(const Der& der, unsigned long signer_e, bool as_pem) const {
  return {"rsa", "rsassa-pss-sha256", as_pem ? public_pem(der) : kelvo_support::hex::encode(der),
          numbers_->private_key(signer_e), ""};
}

Listed RsaModulus::exponent_one() const {
  return {"rsa", "rsassa-pss-sha256", public_pem(spki(1)), nullptr,
          R"({"kind":"rsa-e1","bits":2048})"};
}

Listed factorable_rsa(Factorable kind) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  need(context != nullptr, "BN_CTX_new");
  auto prime = [](int bits) {
    Bn p = bn();
    need(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) == 1, "prime");
    return p;
  };
  auto minus_one = [](const Bn& p) {
    Bn out = bn();
    need(BN_sub(out.get(), p.get(), BN_value_one()) == 1, "BN_sub");
    return out;
  };
  for (;;) {
    Bn n = bn();
    Bn totient = bn();
    switch (kind) {
      case Factorable::Prime: {
        n = prime(2048);
        totient = minus_one(n);
        break;
      }
      case Factorable::Square:
      case Factorable::Cube: {
        // phi(p^k) = p^(k-1) (p - 1)
        const bool square = kind == Factorable::Square;
        const Bn p = prime(square ? 1024 : 683);
        const Bn k = bn_word(square ? 2 : 3);
        const Bn k_minus_one = bn_word(square ? 1 : 2);
        Bn lower = bn();
        need(BN_exp(n.get(), p.get(), k.get(), context.get()) == 1 &&
                 BN_exp(lower.get(), p.get(), k_minus_one.get(), context.get()) == 1 &&
                 BN_mul(totient.get(), lower.get(), minus_one(p).get(), context.get()) == 1,
             "prime power");
        break;
      }
      case Factorable::TimesThree:
      case Factorable::TimesSmallPrime: {
        const unsigned long small = kind == Factorable::TimesThree ? 3 : 65521;
        const Bn q = prime(kind == Factorable::TimesThree ? 2047 : 2033);
        need(BN_copy(n.get(), q.get()) != nullptr && BN_mul_word(n.get(), small) == 1 &&
                 BN_copy(totient.get(), minus_one(q).get()) != nullptr &&
                 BN_mul_word(totient.get(), small - 1) == 1,
             "small factor");
        break;
      }
    }
    need(BN_num_bits(n.get()) >= 2048, "modulus too short");
    // None when 65537 divides the totient: draw again.
    if (auto listed = factored_listing(n.get(), totient.get(), RSA_F4)) return *listed;
  }
}

std::optional<Listed> prime_rsa(std::string_view p_hex, unsigned long e) {
  BIGNUM* read = nullptr;
  need(BN_hex2bn(&read, std::string(p_hex).c_str()) == static_cast<int>(p_hex.size()), "BN_hex2bn");
  const Bn p(read);
  Bn p_minus_one = bn();
  need(BN_sub(p_minus_one.get(), p.get(), BN_value_one()) == 1, "BN_sub");
  return factored_listing(p.get(), p_minus_one.get(), e);
}

std::vector<Unverified> unverified_large_rsa(std::size_t count, unsigned long e) {
  constexpr int kPool = 20;
  constexpr int kLeftOut = kPool - 16;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  need(context != nullptr, "BN_CTX_new");
  std::vector<Bn> primes;
  for (int i = 0; i < kPool; ++i) {
    primes.push_back(bn());
    need(BN_generate_prime_ex(primes.back().get(), 1024, 0, nullptr, nullptr, nullptr) == 1,
         "prime");
  }
  const Bn exponent = bn_word(e);
  std::vector<Unverified> out;
  // Each modulus leaves out another four of the pool, the sets in lexicographic order.
  std::array<int, kLeftOut> left_out{0, 1, 2, 3};
  while (out.size() < count) {
    Bn n = bn_word(1);
    for (int i = 0; i < kPool; ++i) {
      if (std::find(left_out.begin(), left_out.end(), i) != left_out.end()) continue;
      need(BN_mul(n.get(), n.get(), primes[static_cast<std::size_t>(i)].get(), context.get()) == 1,
           "BN_mul");
    }
    const PrivateKey key =
        rsa_from({{OSSL_PKEY_PARAM_RSA_N, n.get()}, {OSSL_PKEY_PARAM_RSA_E, exponent.get()}},
                 EVP_PKEY_PUBLIC_KEY);
    // Below the modulus, with a zero first byte, so a verifier does its whole exponentiation.
    Der signature(static_cast<std::size_t>(BN_num_bytes(n.get())));
    need(RAND_bytes(signature.data() + 1, static_cast<int>(signature.size() - 1)) == 1,
         "RAND_bytes");
    const std::string forge = R"({"kind":"rsa-unverified","signature":")" +
                              kelvo_support::hex::encode(signature) + R"("})";
    out.push_back({{"rsa", "rsassa-pss-sha256", public_pem(spki_of(key.get())), nullptr, forge},
                   std::move(signature)});
    int at = kLeftOut - 1;
    while (at >= 0 && left_out[static_cast<std::size_t>(at)] == kPool - kLeftOut + at) --at;
    need(at >= 0, "more moduli than the pool gives");
    ++left_out[static_cast<std::size_t>(at)];
    for (int i = at + 1; i < kLeftOut; ++i) {
      left_out[static_cast<std::size_t>(i)] = left_out[static_cast<std::size_t>(i - 1)] + 1;
    }
  }
  return out;
}

namespace {

std::string hex_of(const BIGNUM* n) {
  char* text = BN_bn2hex(n);
  need(text != nullptr, "BN_bn2hex");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// Whether e is prime to p - 1, so that p can be a factor of a key of exponent e.
bool admits(const BIGNUM* p, const BIGNUM* e, BN_CTX* context) {
  Bn p1 = bn();
  Bn common = bn();
  need(BN_sub(p1.get(), p, BN_value_one()) == 1 && BN_gcd(common.get(), p1.get(), e, context) == 1,
       "gcd");
  return BN_is_one(common.get()) == 1;
}

// A prime of `bits` bits that admits e.
Bn prime_for(int bits, const BIGNUM* e, BN_CTX* context) {
  for (;;) {
    Bn p = bn();
    need(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) == 1, "prime");
    if (admits(p.get(), e, context)) return p;
  }
}

// A prime in [low, high] that admits e, drawn at random.
Bn prime_between(const BIGNUM* low, const BIGNUM* high, const BIGNUM* e, BN_CTX* context) {
  Bn width = bn();
  need(BN_sub(width.get(), high, low) == 1 && BN_add_word(width.get(), 1) == 1, "width");
  Bn p = bn();
  for (;;) {
    need(BN_rand_range(p.get(), width.get()) == 1 && BN_add(p.get(), p.get(), low) == 1, "draw");
    if (BN_is_odd(p.get()) == 1 && BN_check_prime(p.get(), context, nullptr) == 1 &&
        admits(p.get(), e, context)) {
      return p;
    }
  }
}

// n of exactly `bits` bits, the product of `count` primes: all but the last of bits / count bits,
// the last from the range that makes the product's size exact.
Listed multi_prime_rsa(int bits, int count) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  need(context != nullptr, "BN_CTX_new");
  const Bn e = bn_word(RSA_F4);
  Bn n = bn_word(1);
  Bn lambda = bn_word(1);
  std::string primes;
  auto take = [&](Bn p) {
    Bn p1 = bn();
    Bn product = bn();
    Bn common = bn();
    need(BN_mul(n.get(), n.get(), p.get(), context.get()) == 1 &&
             BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
             BN_mul(product.get(), lambda.get(), p1.get(), context.get()) == 1 &&
             BN_gcd(common.get(), lambda.get(), p1.get(), context.get()) == 1 &&
             BN_div(lambda.get(), nullptr, product.get(), common.get(), context.get()) == 1,
         "lambda(n)");
    primes += std::string(primes.empty() ? "" : ",") + "\"" + hex_of(p.get()) + "\"";
  };
  for (int i = 0; i + 1 < count; ++i) take(prime_for(bits / count, e.get(), context.get()));
  Bn low = bn();
  Bn high = bn();
  // ceil(2^(bits - 1) / n) to floor((2^bits - 1) / n)
  Bn top = bn();
  need(BN_set_bit(low.get(), bits - 1) == 1 && BN_sub_word(low.get(), 1) == 1 &&
           BN_div(low.get(), nullptr, low.get(), n.get(), context.get()) == 1 &&
           BN_add_word(low.get(), 1) == 1 && BN_set_bit(top.get(), bits) == 1 &&
           BN_sub_word(top.get(), 1) == 1 &&
           BN_div(high.get(), nullptr, top.get(), n.get(), context.get()) == 1,
       "last range");
  take(prime_between(low.get(), high.get(), e.get(), context.get()));
  need(BN_num_bits(n.get()) == bits, "modulus size");
  Bn d(BN_mod_inverse(nullptr, e.get(), lambda.get(), context.get()));
  need(d != nullptr, "private exponent");
  const PrivateKey key = rsa_from(
      {{OSSL_PKEY_PARAM_RSA_N, n.get()}, {OSSL_PKEY_PARAM_RSA_E, e.get()}}, EVP_PKEY_PUBLIC_KEY);
  PrivateKey holder = rsa_from({{OSSL_PKEY_PARAM_RSA_N, n.get()},
                                {OSSL_PKEY_PARAM_RSA_E, e.get()},
                                {OSSL_PKEY_PARAM_RSA_D, d.get()}},
                               EVP_PKEY_KEYPAIR);
  return Listed{"rsa",
                "rsassa-pss-sha256",
                public_pem(spki_of(key.get())),
                nullptr,
                R"({"kind":"rsa-primes","primes":[)" + primes + "]}",
                std::move(holder)};
}

}  // namespace

std::vector<Listed> large_rsa(std::size_t count) {
  static std::mutex mutex;
  static std::vector<Listed> made;
  const std::lock_guard lock(mutex);
  while (made.size() < count) made.push_back(multi_prime_rsa(16384, 32));
  return {made.begin(), made.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::vector<Unverified> unverified_ed25519(std::size_t count) {
  std::vector<Unverified> out;
  for (std::size_t i = 0; i < count; ++i) {
    Listed key = Ed25519Key().listed();
    key.signer = nullptr;
    // R anything, S below 2^252 and so below the group's order: only the last comparison fails.
    Der signature(64);
    need(RAND_bytes(signature.data(), static_cast<int>(signature.size())) == 1, "RAND_bytes");
    signature[63] &= 0x0f;
    key.forge = R"({"kind":"ed25519-unverified","signature":")" +
                kelvo_support::hex::encode(signature) + R"("})";
    out.push_back({std::move(key), std::move(signature)});
  }
  return out;
}

std::string spec_keys(const std::vector<Listed>& keys) {
  std::string out = "[";
  for (const Listed& key : keys) {
    out += out.size() == 1 ? "{" : ",{";
    std::vector<std::pair<const char*, std::string>> texts{{"keytype", key.keytype},
                                                           {"scheme", key.scheme}};
    if (!key.public_value.empty()) texts.emplace_back("public", key.public_value);
    if (key.signer) texts.emplace_back("private", key.private_pem());
    for (const auto& [field, value] : texts) {
      out += std::string(out.back() == '{' ? "" : ",") + "\"" + field + "\":";
      kelvo_support::json::append_escaped(out, value);
    }
    if (!key.forge.empty()) out += R"(,"forge":)" + key.forge;
    out += "}";
  }
  return out + "]";
}

std::string spec_role(std::uint64_t threshold, const std::vector<Listed>& keys) {
  return R"({"threshold":)" + std::to_string(threshold) + R"(,"keys":)" + spec_keys(keys) + "}";
}

Der RsaModulus::padded_length(const Der& der) {
  Der padded{0x30, static_cast<std::uint8_t>(der[1] + 1), 0x00};
  padded.insert(padded.end(), der.begin() + 2, der.end());
  return padded;
}

}  // namespace kelvo_tuf::testing
