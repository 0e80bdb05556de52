// X25519 key agreement and ECDSA P-256 keys of the crypto module.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "support/crypto.hpp"

namespace kelvo_support::crypto {
namespace {

using detail::EvpPkeyPtr;

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};

std::unexpected<CryptoError> fail(CryptoError error) {
  ERR_clear_error();
  return std::unexpected(error);
}

bool is_p256(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1) {
    return false;  // explicit curve parameters carry no name
  }
  return std::string_view(group, length) == "prime256v1";
}

// DER input must be one whole structure: trailing bytes would let two encodings pass as one key.
bool whole_input(std::span<const std::uint8_t> der, const unsigned char* end_of_parse) {
  return end_of_parse == der.data() + der.size();
}

bool fits_long(std::span<const std::uint8_t> der) {
  return !der.empty() && der.size() <= static_cast<std::size_t>(LONG_MAX);
}

std::vector<std::uint8_t> take_der(unsigned char* buffer, int length, bool secret) {
  std::vector<std::uint8_t> out(buffer, buffer + length);
  if (secret) {
    OPENSSL_clear_free(buffer, static_cast<std::size_t>(length));
  } else {
    OPENSSL_free(buffer);
  }
  return out;
}

// 0x04, then x and y in 32 bytes each.
std::expected<std::vector<std::uint8_t>, CryptoError> point_of(const EVP_PKEY* key) {
  struct BignumFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
  };
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  const std::unique_ptr<BIGNUM, BignumFree> own_x(x);
  const std::unique_ptr<BIGNUM, BignumFree> own_y(y);
  if (!read) return fail(CryptoError::Library);
  std::vector<std::uint8_t> point(65);
  point[0] = 0x04;
  if (BN_bn2binpad(x, point.data() + 1, 32) != 32 || BN_bn2binpad(y, point.data() + 33, 32) != 32) {
    return fail(CryptoError::Library);
  }
  return point;
}

}  // namespace

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::adopt(EvpPkeyPtr key) {
  std::array<std::uint8_t, kX25519KeySize> pub{};
  std::size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1 || size != pub.size()) {
    return fail(CryptoError::Library);
  }
  return X25519PrivateKey(std::move(key), pub);
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::generate() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return fail(CryptoError::Library);
  return adopt(std::move(key));
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::from_bytes(
    std::span<const std::uint8_t> private_key) {
  if (private_key.size() != kX25519KeySize) return fail(CryptoError::KeyLength);
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(),
                                                 private_key.size()));
  if (!key) return fail(CryptoError::InvalidPrivateKey);
  return adopt(std::move(key));
}

std::expected<SecretBytes, CryptoError> X25519PrivateKey::shared_secret(
    std::span<const std::uint8_t> peer_public_key) const {
  if (peer_public_key.size() != kX25519KeySize) return fail(CryptoError::KeyLength);
  EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public_key.data(),
                                                 peer_public_key.size()));
  if (!peer) return fail(CryptoError::InvalidPublicKey);
  detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(CryptoError::Library);
  }
  std::vector<std::uint8_t> secret(kX25519KeySize);
  std::size_t size = secret.size();
  // The library refuses the all-zero result itself; the same outcome is reported either way.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != secret.size() ||
      std::ranges::all_of(secret, [](std::uint8_t b) { return b == 0; })) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return fail(CryptoError::WeakSharedSecret);
  }
  return SecretBytes(std::move(secret));
}

std::expected<EcdsaP256PublicKey, CryptoError> EcdsaP256PublicKey::from_spki_der(
    std::span<const std::uint8_t> der) {
  if (!fits_long(der)) return fail(CryptoError::InvalidPublicKey);
  const unsigned char* cursor = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || !whole_input(der, cursor)) return fail(CryptoError::InvalidPublicKey);
  if (!is_p256(key.get())) return fail(CryptoError::WrongKeyType);
  // The point at infinity verifies no signature, yet must not pass for a key; nor may a point
  // off the curve, whatever the decoder let through.
  detail::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return fail(CryptoError::Library);
  if (EVP_PKEY_public_check(check.get()) != 1) return fail(CryptoError::InvalidPublicKey);
  return EcdsaP256PublicKey(std::move(key));
}

std::expected<std::vector<std::uint8_t>, CryptoError> p256_spki_point(
    std::span<const std::uint8_t> der) {
  if (!fits_long(der)) return fail(CryptoError::InvalidPublicKey);
  const unsigned char* cursor = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || !whole_input(der, cursor)) return fail(CryptoError::InvalidPublicKey);
  if (!is_p256(key.get())) return fail(CryptoError::WrongKeyType);
  return point_of(key.get());
}

bool EcdsaP256PublicKey::verify_sha256(std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t> der_signature) const {
  return verify_sha256_digest(sha256(message), der_signature);
}

bool EcdsaP256PublicKey::verify_sha256_digest(const Sha256Digest& digest,
                                              std::span<const std::uint8_t> der_signature) const {
  detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  const bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                     EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                     EVP_PKEY_verify(ctx.get(), der_signature.data(), der_signature.size(),
                                     digest.data(), digest.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

std::expected<EcdsaP256PrivateKey, CryptoError> EcdsaP256PrivateKey::generate() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(CryptoError::Library);
  return EcdsaP256PrivateKey(std::move(key));
}

std::expected<EcdsaP256PrivateKey, CryptoError> EcdsaP256PrivateKey::from_pkcs8_der(
    std::span<const std::uint8_t> der) {
  if (!fits_long(der)) return fail(CryptoError::InvalidPrivateKey);
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info || !whole_input(der, cursor)) return fail(CryptoError::InvalidPrivateKey);
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return fail(CryptoError::InvalidPrivateKey);
  if (!is_p256(key.get())) return fail(CryptoError::WrongKeyType);
  return EcdsaP256PrivateKey(std::move(key));
}

std::expected<SecretBytes, CryptoError> EcdsaP256PrivateKey::to_pkcs8_der() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return fail(CryptoError::Library);
  unsigned char* buffer = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buffer);
  if (length <= 0) return fail(CryptoError::Library);
  return SecretBytes(take_der(buffer, length, true));
}

std::expected<std::vector<std::uint8_t>, CryptoError> EcdsaP256PrivateKey::public_key_spki_der()
    const {
  // Built from the coordinates: the library's own encoding follows the point form the key was
  // loaded with, and a compressed one would give a 59-byte key nobody expects.
  static constexpr std::uint8_t kHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  constexpr int kCoordinate = 32;
  std::vector<std::uint8_t> spki(std::begin(kHeader), std::end(kHeader));
  spki.resize(spki.size() + 2 * kCoordinate);
  std::uint8_t* out = spki.data() + sizeof kHeader;
  for (const char* name : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y}) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &raw) != 1) return fail(CryptoError::Library);
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> value(raw, &BN_free);
    if (BN_bn2binpad(value.get(), out, kCoordinate) != kCoordinate) {
      return fail(CryptoError::Library);
    }
    out += kCoordinate;
  }
  return spki;
}

std::expected<std::vector<std::uint8_t>, CryptoError> EcdsaP256PrivateKey::sign_sha256(
    std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, detail::EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return fail(CryptoError::Library);
  }
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return fail(CryptoError::Library);
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    return fail(CryptoError::Library);
  }
  signature.resize(size);
  return signature;
}

}  // namespace kelvo_support::crypto
