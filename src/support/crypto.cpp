#include "support/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace kelvo_support::crypto {
namespace detail {

void EvpMdCtxFree::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void EvpPkeyCtxFree::operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }

}  // namespace detail

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr std::size_t kHkdfMaxLength = 255 * kSha256Size;
// The cipher calls take int lengths.
constexpr std::size_t kCipherChunk = std::size_t{1} << 30;

// Leaves no stale entries on this thread's error queue for the next caller to misread.
std::unexpected<CryptoError> fail(CryptoError error) {
  ERR_clear_error();
  return std::unexpected(error);
}

[[noreturn]] void library_broke(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

// Wipes a buffer that held secret bytes before it is dropped.
void wipe(std::vector<std::uint8_t>& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

using CipherUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Feeds `in` in int-sized pieces; `out` (null for associated data) receives as many bytes.
bool cipher_update(CipherUpdate update, EVP_CIPHER_CTX* ctx, std::uint8_t* out,
                   std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const std::size_t piece = std::min(in.size(), kCipherChunk);
    int produced = 0;
    if (update(ctx, out, &produced, in.data(), static_cast<int>(piece)) != 1) return false;
    if (out != nullptr) out += produced;
    in = in.subspan(piece);
  }
  return true;
}

std::expected<CipherCtxPtr, CryptoError> gcm_context(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> nonce,
                                                     bool encrypt) {
  if (key.size() != kAesGcmKeySize) return fail(CryptoError::KeyLength);
  if (nonce.size() != kAesGcmNonceSize) return fail(CryptoError::NonceLength);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(CryptoError::Library);
  // The default GCM nonce length is the 12 bytes we require.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1) {
    return fail(CryptoError::Library);
  }
  return ctx;
}

}  // namespace

std::string_view message(CryptoError error) {
  switch (error) {
    case CryptoError::Library:
      return "the crypto library failed";
    case CryptoError::RandomUnavailable:
      return "the system random source failed";
    case CryptoError::KeyLength:
      return "the key has the wrong length";
    case CryptoError::NonceLength:
      return "the nonce has the wrong length";
    case CryptoError::OutputLength:
      return "the requested output length is out of range";
    case CryptoError::Authentication:
      return "the sealed data failed authentication";
    case CryptoError::InvalidPrivateKey:
      return "the private key could not be read";
    case CryptoError::InvalidPublicKey:
      return "the public key could not be read";
    case CryptoError::WrongKeyType:
      return "the key is not of the expected type or curve";
    case CryptoError::WeakSharedSecret:
      return "the key agreement gave an all-zero secret";
  }
  return "unknown crypto error";
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    library_broke("SHA-256 failed");
  }
  return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) library_broke("SHA-256 failed");
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) library_broke("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    library_broke("SHA-256 failed");
  }
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest mac{};
  std::size_t size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                data.size(), mac.data(), mac.size(), &size) == nullptr) {
    library_broke("HMAC-SHA-256 failed");
  }
  return mac;
}

std::expected<SecretBytes, CryptoError> hkdf_sha256(
    std::span<const std::uint8_t> input_key_material, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > kHkdfMaxLength) return fail(CryptoError::OutputLength);
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail(CryptoError::Library);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail(CryptoError::Library);

  // OSSL_PARAM takes non-const pointers but only reads through them here.
  auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()),
                                             bytes.size());
  };
  char digest_name[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, input_key_material);
  // The provider refuses an empty salt parameter; leaving it out means the RFC's zero salt.
  if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    wipe(out);
    return fail(CryptoError::Library);
  }
  return SecretBytes(std::move(out));
}

std::expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  auto ctx = gcm_context(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagSize);
  int final_size = 0;
  const bool sealed =
      cipher_update(EVP_EncryptUpdate, ctx->get(), nullptr, aad) &&
      cipher_update(EVP_EncryptUpdate, ctx->get(), out.data(), plaintext) &&
      EVP_EncryptFinal_ex(ctx->get(), out.data() + plaintext.size(), &final_size) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) == 1;
  if (!sealed) return fail(CryptoError::Library);
  return out;
}

std::expected<SecretBytes, CryptoError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> aad) {
  auto ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  if (sealed.size() < kAesGcmTagSize) return fail(CryptoError::Authentication);
  const auto body = sealed.first(sealed.size() - kAesGcmTagSize);
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  std::ranges::copy(sealed.last(kAesGcmTagSize), tag.begin());

  std::vector<std::uint8_t> out(body.size());
  if (!cipher_update(EVP_DecryptUpdate, ctx->get(), nullptr, aad) ||
      !cipher_update(EVP_DecryptUpdate, ctx->get(), out.data(), body) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    wipe(out);
    return fail(CryptoError::Library);
  }
  int final_size = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), out.data() + body.size(), &final_size) != 1) {
    wipe(out);
    return fail(CryptoError::Authentication);
  }
  return SecretBytes(std::move(out));
}

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      return fail(CryptoError::RandomUnavailable);
    }
    out = out.subspan(piece);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto filled = fill_random(out); !filled) return std::unexpected(filled.error());
  return out;
}

}  // namespace kelvo_support::crypto
