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
#include <new>
#include <stdexcept>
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

std::expected<Ed25519PublicKey, CryptoError> Ed25519PublicKey::from_raw(
    std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return fail(CryptoError::KeyLength);
  if (ed25519_point_fault(raw.first<32>())) return fail(CryptoError::InvalidPublicKey);
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) return fail(CryptoError::InvalidPublicKey);
  return Ed25519PublicKey(std::move(key));
}

bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool valid = ctx && signature.size() == 64 &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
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

// The primes below 2^16, by a sieve made once.
const std::vector<BN_ULONG>& small_primes() {
  static const std::vector<BN_ULONG> primes = [] {
    constexpr std::size_t kBound = 1U << 16;
    std::vector<bool> composite(kBound, false);
    std::vector<BN_ULONG> out;
    for (std::size_t i = 2; i < kBound; ++i) {
      if (composite[i]) continue;
      out.push_back(static_cast<BN_ULONG>(i));
      for (std::size_t j = i * i; j < kBound; j += i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

// The integer k-th root of n, rounded down, by Newton's iteration from above.
Bn integer_root(const BIGNUM* n, BN_ULONG k, BN_CTX* ctx) {
  const int bits = BN_num_bits(n);
  Bn x = fresh();
  need(BN_set_bit(x.get(), (bits + static_cast<int>(k) - 1) / static_cast<int>(k)));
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

// Whether n can stand for no private key: a sound modulus is the product of two large primes,
// and these are the moduli whose totient, and so a private exponent, takes no factoring: n prime
// (the totient is n - 1), n a perfect power m^k (Newton's iteration finds m), and n with a prime
// factor below 2^16 (trial division finds it; n = 3q is signable by anyone once q is prime).
//
// What the checks cannot see: a product of two large primes whose factors someone else knows or
// can find, such as a pair that leaked, or a large prime times a slightly less large one chosen
// to suit some special factoring method. Such a modulus looks like every sound one, and telling
// it apart would mean factoring it, the very work RSA rests on; so the checks stop where finding
// a factor stops being cheap.
bool anyone_signs_for(const BIGNUM* n) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) library_broke();
  for (const BN_ULONG p : small_primes()) {
    const BN_ULONG rest = BN_mod_word(n, p);
    if (rest == static_cast<BN_ULONG>(-1)) library_broke();
    if (rest == 0) return true;
  }
  // Every prime factor is now 2^16 or more, so a root m of n = m^k has at least 17 bits; a
  // composite k is a prime one's power, so the prime ones are enough.
  const auto bits = static_cast<BN_ULONG>(BN_num_bits(n));
  Bn power = fresh();
  Bn exponent = fresh();
  for (const BN_ULONG k : small_primes()) {
    if (k * 16 > bits) break;
    const Bn root = integer_root(n, k, ctx.get());
    need(BN_set_word(exponent.get(), k));
    need(BN_exp(power.get(), root.get(), exponent.get(), ctx.get()));
    if (BN_cmp(power.get(), n) == 0) return true;
  }
  const int prime = BN_check_prime(n, ctx.get(), nullptr);
  if (prime < 0) library_broke();
  return prime == 1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> rsa_spki_modulus(
    std::span<const std::uint8_t> der) {
  auto key = parse_rsa_spki(der);
  if (!key) return std::unexpected(key.error());
  auto n = rsa_number(key->get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n->get())));
  BN_bn2bin(n->get(), bytes.data());
  return bytes;
}

std::expected<RsaPssPublicKey, CryptoError> RsaPssPublicKey::from_spki_der(
    std::span<const std::uint8_t> der) {
  auto key = parse_rsa_spki(der);
  if (!key) return std::unexpected(key.error());
  // The library verifies with no larger modulus, and the checks below grow with its size.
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
  if (anyone_signs_for(modulus->get())) return fail(CryptoError::InvalidPublicKey);
  return RsaPssPublicKey(std::move(*key));
}

bool RsaPssPublicKey::verify_sha256(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  const bool valid =
      ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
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
