// Signature checks for keys that only ever verify here: Ed25519 and RSA-PSS.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <new>
#include <stdexcept>

#include "support/crypto.hpp"

namespace kelvo_support::crypto {
namespace {

using detail::EvpPkeyPtr;

std::unexpected<CryptoError> fail(CryptoError error) {
  ERR_clear_error();
  return std::unexpected(error);
}

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, detail::EvpMdCtxFree>;

}  // namespace

std::expected<Ed25519PublicKey, CryptoError> Ed25519PublicKey::from_raw(
    std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return fail(CryptoError::KeyLength);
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

std::expected<RsaPssPublicKey, CryptoError> RsaPssPublicKey::from_spki_der(
    std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return fail(CryptoError::InvalidPublicKey);
  }
  const unsigned char* cursor = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || cursor != der.data() + der.size()) return fail(CryptoError::InvalidPublicKey);
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return fail(CryptoError::WrongKeyType);
  if (EVP_PKEY_get_bits(key.get()) < 2048) return fail(CryptoError::KeyLength);
  return RsaPssPublicKey(std::move(key));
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

std::expected<std::vector<std::uint8_t>, CryptoError> RsaPssPublicKey::modulus() const {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return fail(CryptoError::Library);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, bytes.data());
  BN_free(n);
  return bytes;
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
