// Signature checks for keys that only ever verify here: Ed25519 and RSA-PSS.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/crypto.hpp"

namespace kelvo_support::crypto {
namespace {

using detail::EvpPkeyPtr;

std::unexpected<CryptoError> fail(CryptoError error) {
  ERR_clear_error();
  return std::unexpected(error);
}

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, detail::EvpMdCtxFree>;

struct BnFree {
  void operator()(BIGNUM* n) const noexcept { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

[[noreturn]] void library_broke() {
  ERR_clear_error();
  throw std::runtime_error("big number arithmetic failed");
}

void need(int ok) {
  if (ok != 1) library_broke();
}

Bn fresh() {
  Bn n(BN_new());
  if (!n) library_broke();
  return n;
}

Bn from_hex(const char* hex) {
  BIGNUM* n = nullptr;
  if (BN_hex2bn(&n, hex) == 0) library_broke();
  return Bn(n);
}

// The twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(p), p = 2^255 - 19, in the
// extended coordinates (X : Y : Z : T) with x = X/Z, y = Y/Z and xy = T/Z. Variable time: it only
// ever sees public keys.
class Edwards25519 {
 public:
  struct Point {
    Bn x, y, z, t;
  };

  Edwards25519()
      : ctx_(BN_CTX_new()),
        p_(from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed")),
        d_(from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3")),
        two_d_(fresh()),
        order_(from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed")) {
    if (!ctx_) library_broke();
    need(BN_mod_add(two_d_.get(), d_.get(), d_.get(), p_.get(), ctx_.get()));
  }

  // RFC 8032's decoding, which also refuses y >= p; none for a y no x goes with.
  std::expected<Point, Ed25519PointFault> decode(std::span<const std::uint8_t, 32> encoded) {
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    Bn y = fresh();
    if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) {
      library_broke();
    }
    if (BN_cmp(y.get(), p_.get()) >= 0) return std::unexpected(Ed25519PointFault::NonCanonical);
    // x^2 = (y^2 - 1) / (d y^2 + 1); the divisor is never 0, as d is not a square.
    Bn yy = mul(y, y);
    Bn u = fresh();
    need(BN_mod_sub(u.get(), yy.get(), BN_value_one(), p_.get(), ctx_.get()));
    Bn v = mul(d_, yy);
    need(BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx_.get()));
    Bn v_inverse(BN_mod_inverse(nullptr, v.get(), p_.get(), ctx_.get()));
    if (!v_inverse) library_broke();
    const Bn xx = mul(u, v_inverse);
    Bn x = fresh();
    if (!BN_is_zero(xx.get())) {
      if (BN_mod_sqrt(x.get(), xx.get(), p_.get(), ctx_.get()) == nullptr) {
        ERR_clear_error();
        return std::unexpected(Ed25519PointFault::NotOnCurve);
      }
      // The library's answer for a prime modulus, checked all the same.
      if (BN_cmp(mul(x, x).get(), xx.get()) != 0) {
        return std::unexpected(Ed25519PointFault::NotOnCurve);
      }
    } else if (x_odd) {
      return std::unexpected(Ed25519PointFault::NonCanonical);
    }
    if ((BN_is_odd(x.get()) == 1) != x_odd) need(BN_sub(x.get(), p_.get(), x.get()));
    Bn t = mul(x, y);
    Bn z = fresh();
    need(BN_one(z.get()));
    return Point{std::move(x), std::move(y), std::move(z), std::move(t)};
  }

  // The complete addition law of RFC 8032 (5.1.4), so doubling needs no formula of its own.
  Point add(const Point& a, const Point& b) {
    const Bn ya_minus = sub(a.y, a.x);
    const Bn yb_minus = sub(b.y, b.x);
    const Bn ya_plus = sum(a.y, a.x);
    const Bn yb_plus = sum(b.y, b.x);
    const Bn aa = mul(ya_minus, yb_minus);
    const Bn bb = mul(ya_plus, yb_plus);
    const Bn cc = mul(mul(a.t, two_d_), b.t);
    const Bn zz = mul(a.z, b.z);
    const Bn dd = sum(zz, zz);
    const Bn e = sub(bb, aa);
    const Bn f = sub(dd, cc);
    const Bn g = sum(dd, cc);
    const Bn h = sum(bb, aa);
    return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
  }

  // [scalar]point, the scalar big-endian.
  Point multiply(const Point& point, const BIGNUM* scalar) {
    Point result = neutral();
    for (int bit = BN_num_bits(scalar) - 1; bit >= 0; --bit) {
      result = add(result, result);
      if (BN_is_bit_set(scalar, bit) == 1) result = add(result, point);
    }
    return result;
  }

  bool is_neutral(const Point& point) {
    return BN_is_zero(point.x.get()) == 1 && BN_cmp(point.y.get(), point.z.get()) == 0;
  }

  const BIGNUM* order() const { return order_.get(); }

 private:
  Point neutral() {
    Point n{fresh(), fresh(), fresh(), fresh()};
    need(BN_one(n.y.get()));
    need(BN_one(n.z.get()));
    return n;
  }

  Bn mul(const Bn& a, const Bn& b) {
    Bn r = fresh();
    need(BN_mod_mul(r.get(), a.get(), b.get(), p_.get(), ctx_.get()));
    return r;
  }
  Bn sum(const Bn& a, const Bn& b) {
    Bn r = fresh();
    need(BN_mod_add(r.get(), a.get(), b.get(), p_.get(), ctx_.get()));
    return r;
  }
  Bn sub(const Bn& a, const Bn& b) {
    Bn r = fresh();
    need(BN_mod_sub(r.get(), a.get(), b.get(), p_.get(), ctx_.get()));
    return r;
  }

  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_;
  Bn d_;
  Bn two_d_;
  Bn order_;  // L, the order of the prime-order subgroup
};

}  // namespace

std::optional<Ed25519PointFault> ed25519_point_fault(std::span<const std::uint8_t, 32> encoded) {
  Edwards25519 curve;
  auto point = curve.decode(encoded);
  if (!point) return point.error();
  Bn eight = fresh();
  need(BN_set_word(eight.get(), 8));
  if (curve.is_neutral(curve.multiply(*point, eight.get()))) return Ed25519PointFault::SmallOrder;
  if (!curve.is_neutral(curve.multiply(*point, curve.order()))) {
    return Ed25519PointFault::MixedOrder;
  }
  return std::nullopt;
}

namespace {

bool ed25519_verifies(EVP_PKEY* key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool valid = ctx && signature.size() == 64 &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace

Ed25519UncheckedKey::Ed25519UncheckedKey(EvpPkeyPtr key, std::span<const std::uint8_t, 32> raw)
    : key_(std::move(key)) {
  std::copy(raw.begin(), raw.end(), raw_.begin());
}

std::expected<Ed25519UncheckedKey, CryptoError> Ed25519UncheckedKey::from_raw(
    std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return fail(CryptoError::KeyLength);
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) return fail(CryptoError::InvalidPublicKey);
  return Ed25519UncheckedKey(std::move(key), raw.first<32>());
}

bool Ed25519UncheckedKey::matches(std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature) const {
  return ed25519_verifies(key_.get(), message, signature);
}

std::expected<Ed25519PublicKey, CryptoError> Ed25519UncheckedKey::checked() && {
  if (ed25519_point_fault(raw_)) return fail(CryptoError::InvalidPublicKey);
  return Ed25519PublicKey(std::move(key_));
}

std::expected<Ed25519PublicKey, CryptoError> Ed25519PublicKey::from_raw(
    std::span<const std::uint8_t> raw) {
  auto unchecked = Ed25519UncheckedKey::from_raw(raw);
  if (!unchecked) return std::unexpected(unchecked.error());
  return std::move(*unchecked).checked();
}

bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) const {
  return ed25519_verifies(key_.get(), message, signature);
}

namespace {

// The RSA key of a DER SubjectPublicKeyInfo, whole input and nothing else, unchecked.
std::expected<EvpPkeyPtr, CryptoError> parse_rsa_spki(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return fail(CryptoError::InvalidPublicKey);
  }
  const unsigned char* cursor = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || cursor != der.data() + der.size()) return fail(CryptoError::InvalidPublicKey);
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return fail(CryptoError::WrongKeyType);
  return key;
}

std::expected<Bn, CryptoError> rsa_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return fail(CryptoError::InvalidPublicKey);
  return Bn(n);
}

constexpr BN_ULONG kTrialBound = static_cast<BN_ULONG>(1) << kRsaTrialDivisionBits;

// The primes below kTrialBound, multiplied into words and the words into blocks of about 512
// bits: a modulus is reduced modulo each block's product once, and that short remainder modulo
// each word, several times faster than dividing the whole modulus by every prime in turn.
struct TrialWord {
  BN_ULONG product = 1;
  std::size_t first = 0;  // its primes, in TrialPrimes::primes
  std::size_t count = 0;
};
struct TrialBlock {
  Bn product;
  std::vector<TrialWord> words;
};
struct TrialPrimes {
  std::vector<BN_ULONG> primes;
  std::vector<TrialBlock> blocks;
};

TrialBlock empty_block() {
  TrialBlock block{fresh(), {}};
  need(BN_one(block.product.get()));
  return block;
}

const TrialPrimes& trial_primes() {
  static const TrialPrimes table = [] {
    TrialPrimes t;
    std::vector<bool> composite(kTrialBound, false);
    for (BN_ULONG i = 2; i < kTrialBound; ++i) {
      if (composite[i]) continue;
      t.primes.push_back(i);
      for (BN_ULONG j = i * i; j < kTrialBound; j += i) composite[j] = true;
    }
    constexpr int kBlockBits = 512;
    TrialBlock block = empty_block();
    TrialWord word;
    auto close_word = [&] {
      need(BN_mul_word(block.product.get(), word.product));
      block.words.push_back(word);
    };
    for (std::size_t i = 0; i < t.primes.size(); ++i) {
      const BN_ULONG p = t.primes[i];
      if (word.product > std::numeric_limits<BN_ULONG>::max() / p) {
        close_word();
        word = TrialWord{1, i, 0};
        if (BN_num_bits(block.product.get()) >= kBlockBits) {
          t.blocks.push_back(std::move(block));
          block = empty_block();
        }
      }
      word.product *= p;
      ++word.count;
    }
    close_word();
    t.blocks.push_back(std::move(block));
    return t;
  }();
  return table;
}

bool has_small_factor(const BIGNUM* n, BN_CTX* ctx) {
  const TrialPrimes& table = trial_primes();
  Bn rest = fresh();
  for (const TrialBlock& block : table.blocks) {
    need(BN_mod(rest.get(), n, block.product.get(), ctx));
    for (const TrialWord& word : block.words) {
      // Below the word's product, so never the all-ones that tells a failure.
      const BN_ULONG left = BN_mod_word(rest.get(), word.product);
      if (left == static_cast<BN_ULONG>(-1)) library_broke();
      for (std::size_t i = word.first; i < word.first + word.count; ++i) {
        if (left % table.primes[i] == 0) return true;
      }
    }
  }
  return false;
}

// log2(n) from its top 64 bits, a little low.
double log2_of(const BIGNUM* n) {
  const int shift = std::max(BN_num_bits(n) - 64, 0);
  Bn top = fresh();
  need(BN_rshift(top.get(), n, shift));
  return shift + std::log2(static_cast<double>(BN_get_word(top.get())));
}

// At least the integer k-th root of n: 2^(log2(n) / k) to 53 bits, raised by a margin far wider
// than the rounding of the doubles that give it, so that Newton's iteration starts close above
// the root and needs a few steps rather than thousands.
Bn root_above(const BIGNUM* n, BN_ULONG k) {
  const double exponent = log2_of(n) / static_cast<double>(k);
  const double whole = std::floor(exponent);
  const double mantissa = std::exp2(exponent - whole) * (1 + std::exp2(-30));
  Bn x = fresh();
  if (whole <= 52) {
    need(BN_set_word(x.get(),
                     static_cast<BN_ULONG>(std::ldexp(mantissa, static_cast<int>(whole))) + 2));
  } else {
    need(BN_set_word(x.get(), static_cast<BN_ULONG>(std::ldexp(mantissa, 52)) + 1));
    need(BN_lshift(x.get(), x.get(), static_cast<int>(whole) - 52));
  }
  return x;
}

// The integer k-th root of n, rounded down, by Newton's iteration from above: from any start at
// or above the root each step falls until it reaches the root, and the next does not.
Bn integer_root(const BIGNUM* n, BN_ULONG k, BN_CTX* ctx) {
  Bn x = root_above(n, k);
  Bn k_minus_one = fresh();
  need(BN_set_word(k_minus_one.get(), k - 1));
  Bn power = fresh();
  Bn quotient = fresh();
  Bn next = fresh();
  for (;;) {
    need(BN_exp(power.get(), x.get(), k_minus_one.get(), ctx));
    need(BN_div(quotient.get(), nullptr, n, power.get(), ctx));
    if (BN_copy(next.get(), x.get()) == nullptr) library_broke();
    need(BN_mul_word(next.get(), k - 1));
    need(BN_add(next.get(), next.get(), quotient.get()));
    if (BN_div_word(next.get(), k) == static_cast<BN_ULONG>(-1)) library_broke();
    if (BN_cmp(next.get(), x.get()) >= 0) return x;
    std::swap(x, next);
  }
}

// Whether n, with no factor below the trial bound, is m^k for some k > 1. A composite k is a
// prime one's power, so the prime ones are enough, and m is at least the bound.
bool is_perfect_power(const BIGNUM* n, BN_CTX* ctx) {
  const auto bits = static_cast<BN_ULONG>(BN_num_bits(n));
  Bn power = fresh();
  Bn exponent = fresh();
  for (const BN_ULONG k : trial_primes().primes) {
    if (k * kRsaTrialDivisionBits >= bits) break;
    const Bn root = integer_root(n, k, ctx);
    need(BN_set_word(exponent.get(), k));
    need(BN_exp(power.get(), root.get(), exponent.get(), ctx));
    if (BN_cmp(power.get(), n) == 0) return true;
  }
  return false;
}

// Fermat's test to base 2, for an odd n: every prime passes it.
bool passes_for_prime(const BIGNUM* n, BN_CTX* ctx) {
  Bn n_minus_one = fresh();
  need(BN_sub(n_minus_one.get(), n, BN_value_one()));
  Bn power = fresh();
  need(BN_mod_exp_mont_word(power.get(), 2, n_minus_one.get(), n, ctx, nullptr));
  return BN_is_one(power.get()) == 1;
}

// Whether n can stand for no private key: a sound modulus is the product of two large primes,
// and these are the moduli whose totient, and so a private exponent, takes no factoring: n with
// a prime factor below 2^18 (trial division finds it; n = 3q is signable by anyone once q is
// prime), n a perfect power m^k (Newton's iteration finds m), and n prime (the totient is n - 1).
//
// Each check takes a bounded time whatever n is, at 16,384 bits a few milliseconds for the
// trial division and the roots and under a second for primality: one Fermat test to base 2, a
// single modular exponentiation. Every prime passes it, so no prime modulus is ever taken; the
// rare composite that passes too, which no key generator yields by chance, is refused with the
// primes and harms only its maker. Further rounds of a probable-prime test would only tell such
// composites apart, at the cost of another exponentiation each.
//
// What the checks cannot see: a product of two large primes whose factors someone else knows or
// can find, such as a pair that leaked, a prime factor just past the trial bound (methods for
// small factors find one of 25 bits in moments), or a large prime times a slightly less large
// one chosen to suit some special factoring method. Such a modulus looks like every sound one,
// and telling it apart would mean factoring it, the very work RSA rests on; so the checks stop
// where finding a factor stops being cheap.
bool anyone_signs_for(const BIGNUM* n) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) library_broke();
  return has_small_factor(n, ctx.get()) || is_perfect_power(n, ctx.get()) ||
         passes_for_prime(n, ctx.get());
}

std::vector<std::uint8_t> big_endian(const BIGNUM* n) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, bytes.data());
  return bytes;
}

}  // namespace

std::expected<RsaSpkiNumbers, CryptoError> rsa_spki_numbers(std::span<const std::uint8_t> der) {
  auto key = parse_rsa_spki(der);
  if (!key) return std::unexpected(key.error());
  auto n = rsa_number(key->get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return std::unexpected(n.error());
  auto e = rsa_number(key->get(), OSSL_PKEY_PARAM_RSA_E);
  if (!e) return std::unexpected(e.error());
  return RsaSpkiNumbers{big_endian(n->get()), BN_num_bits(e->get())};
}

BitWork rsa_match_work(std::size_t modulus_bits, int exponent_bits) {
  const auto bits = static_cast<BitWork>(modulus_bits);
  // Past the small moduli the library refuses a long exponent before any arithmetic.
  const bool refused_at_once =
      bits > OPENSSL_RSA_SMALL_MODULUS_BITS && exponent_bits > OPENSSL_RSA_MAX_PUBEXP_BITS;
  const auto exponent = refused_at_once ? 0 : static_cast<BitWork>(std::max(exponent_bits, 0));
  // A squaring for each bit of the exponent and up to as many multiplications, and some eight
  // more for setting up the arithmetic and undoing the padding, as measured beside hashing.
  return bits * bits * (2 * exponent + 8);
}

std::expected<RsaPssPublicKey, CryptoError> RsaPssPublicKey::from_spki_der(
    std::span<const std::uint8_t> der) {
  RsaModulusChecks once;
  return from_spki_der(der, once);
}

std::expected<RsaPssPublicKey, CryptoError> RsaPssPublicKey::from_spki_der(
    std::span<const std::uint8_t> der, RsaModulusChecks& checks) {
  auto unchecked = RsaPssUncheckedKey::from_spki_der(der);
  if (!unchecked) return std::unexpected(unchecked.error());
  return std::move(*unchecked).checked(checks);
}

namespace {

bool pss_sha256_verifies(EVP_PKEY* key, const Sha256Digest& digest,
                         std::span<const std::uint8_t> signature) {
  detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
                     EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) == 1 &&
                     EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                                     digest.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace

bool RsaPssPublicKey::verify_sha256_digest(const Sha256Digest& digest,
                                           std::span<const std::uint8_t> signature) const {
  return pss_sha256_verifies(key_.get(), digest, signature);
}

RsaPssUncheckedKey::RsaPssUncheckedKey(EvpPkeyPtr key, std::vector<std::uint8_t> modulus)
    : key_(std::move(key)), modulus_(std::move(modulus)) {}

std::expected<RsaPssUncheckedKey, CryptoError> RsaPssUncheckedKey::from_spki_der(
    std::span<const std::uint8_t> der) {
  auto key = parse_rsa_spki(der);
  if (!key) return std::unexpected(key.error());
  // The library verifies with no larger modulus, and the checks grow with its size.
  const int bits = EVP_PKEY_get_bits(key->get());
  if (bits < kRsaMinimumBits || bits > kRsaMaximumBits) return fail(CryptoError::KeyLength);
  // Under e = 1 every value is its own signature; an even e maps no value one to one.
  auto exponent = rsa_number(key->get(), OSSL_PKEY_PARAM_RSA_E);
  if (!exponent) return std::unexpected(exponent.error());
  if (BN_is_odd(exponent->get()) != 1 || BN_is_one(exponent->get()) == 1) {
    return fail(CryptoError::InvalidPublicKey);
  }
  auto modulus = rsa_number(key->get(), OSSL_PKEY_PARAM_RSA_N);
  if (!modulus) return std::unexpected(modulus.error());
  return RsaPssUncheckedKey(std::move(*key), big_endian(modulus->get()));
}

bool RsaPssUncheckedKey::matches_sha256_digest(const Sha256Digest& digest,
                                               std::span<const std::uint8_t> signature) const {
  return pss_sha256_verifies(key_.get(), digest, signature);
}

std::expected<RsaPssPublicKey, CryptoError> RsaPssUncheckedKey::checked(
    RsaModulusChecks& checks) && {
  auto verdict = checks.sound_.find(modulus_);
  if (verdict == checks.sound_.end()) {
    Bn n = fresh();
    if (BN_bin2bn(modulus_.data(), static_cast<int>(modulus_.size()), n.get()) == nullptr) {
      library_broke();
    }
    verdict = checks.sound_.emplace(modulus_, !anyone_signs_for(n.get())).first;
  }
  if (!verdict->second) return fail(CryptoError::InvalidPublicKey);
  return RsaPssPublicKey(std::move(key_));
}

BitWork RsaPssUncheckedKey::check_work(const RsaModulusChecks& checks) const {
  if (checks.sound_.contains(modulus_)) return 0;
  const auto bits = static_cast<BitWork>(modulus_.size()) * 8;
  // The Fermat test's exponentiation, and the trial division and roots beside it.
  return bits * bits * (bits + 1024);
}

Sha512Digest sha512(std::span<const std::uint8_t> data) {
  Sha512Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha512(), nullptr) != 1) {
    ERR_clear_error();
    throw std::runtime_error("SHA-512 failed");
  }
  return digest;
}

}  // namespace kelvo_support::crypto
