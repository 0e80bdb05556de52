#include "agent_core/seal/seal.hpp"

#include <algorithm>

#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_agent_core::seal {

namespace crypto = kelvo_support::crypto;
using kelvo_support::SecretBytes;

namespace {

std::unexpected<SealError> fail(SealErrorKind kind) { return std::unexpected(SealError{kind, {}}); }

}  // namespace

std::string SealError::message() const {
  switch (kind) {
    case SealErrorKind::KeyGeneration:
      return "key generation failed";
    case SealErrorKind::Cipher:
      return "the cipher could not be initialised";
    case SealErrorKind::Encrypt:
      return "encryption failed";
    case SealErrorKind::Decrypt:
      return "decryption failed: the ciphertext, key, or binding does not match";
    case SealErrorKind::Bound:
      return "a bound was exceeded: " + std::string(detail);
    case SealErrorKind::Decode:
      return "the envelope could not be decoded: " + std::string(detail);
    case SealErrorKind::Version:
      return "unsupported schema version";
  }
  return "unsupported schema version";
}

std::string SealError::debug() const {
  switch (kind) {
    case SealErrorKind::KeyGeneration:
      return "KeyGeneration";
    case SealErrorKind::Cipher:
      return "Cipher";
    case SealErrorKind::Encrypt:
      return "Encrypt";
    case SealErrorKind::Decrypt:
      return "Decrypt";
    case SealErrorKind::Bound:
      return "Bound(" + std::string(detail) + ")";
    case SealErrorKind::Decode:
      return "Decode(" + std::string(detail) + ")";
    case SealErrorKind::Version:
      return "Version";
  }
  return "Version";
}

std::expected<SealKey, SealError> SealKey::generate() {
  std::vector<std::uint8_t> drawn(kKeySize);
  const auto filled = crypto::fill_random(drawn);
  SecretBytes held(std::move(drawn));
  if (!filled) return fail(SealErrorKind::KeyGeneration);
  return SealKey(std::move(held));
}

std::expected<SealKey, SealError> SealKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeySize) return fail(SealErrorKind::Cipher);
  return SealKey(SecretBytes::copy_of(bytes));
}

bool operator==(const SealKey& a, const SealKey& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

std::expected<SealedBytes, SealError> seal_bytes(const SealKey& key,
                                                 std::span<const std::uint8_t> additional_data,
                                                 std::span<const std::uint8_t> plaintext) {
  SealedBytes out;
  if (!crypto::fill_random(out.nonce)) return fail(SealErrorKind::Encrypt);
  auto sealed = crypto::aes256gcm_seal(key.bytes(), out.nonce, plaintext, additional_data);
  if (!sealed) {
    std::ranges::fill(out.nonce, std::uint8_t{0});
    return fail(sealed.error() == crypto::CryptoError::KeyLength ? SealErrorKind::Cipher
                                                                 : SealErrorKind::Encrypt);
  }
  out.ciphertext = std::move(*sealed);
  return out;
}

std::expected<SecretBytes, SealError> open_bytes(const SealKey& key,
                                                 std::span<const std::uint8_t> additional_data,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext) {
  if (key.bytes().size() != kKeySize) return fail(SealErrorKind::Cipher);
  if (ciphertext.size() < kTagSize || nonce.size() != kNonceSize) {
    return fail(SealErrorKind::Decrypt);
  }
  auto opened = crypto::aes256gcm_open(key.bytes(), nonce, ciphertext, additional_data);
  if (!opened) return fail(SealErrorKind::Decrypt);
  return std::move(*opened);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return "sha256:" + kelvo_support::hex::encode(crypto::sha256(bytes));
}

std::string sha256_hex(std::string_view text) { return sha256_hex(crypto::bytes_of(text)); }

}  // namespace kelvo_agent_core::seal
