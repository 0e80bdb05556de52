#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/secret.hpp"

namespace kelvo_support::crypto {

enum class CryptoError {
  Library,
  RandomUnavailable,
  KeyLength,
  NonceLength,
  OutputLength,
  Authentication,
  InvalidPrivateKey,
  InvalidPublicKey,
  WrongKeyType,
  WeakSharedSecret,
};

// The fixed sentence of each variant.
std::string_view message(CryptoError error);

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
inline constexpr std::size_t kX25519KeySize = 32;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The bytes of a text, for the byte-oriented functions below.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace detail {
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept;
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
}  // namespace detail

// Digest and MAC failures can only come from allocation or a broken library; they throw.
Sha256Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256, for content that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();

  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed since construction or the previous finish; then starts over.
  Sha256Digest finish();

 private:
  std::unique_ptr<EVP_MD_CTX, detail::EvpMdCtxFree> ctx_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// RFC 5869 extract-and-expand; `length` is 1 to 255 * 32 bytes.
std::expected<SecretBytes, CryptoError> hkdf_sha256(
    std::span<const std::uint8_t> input_key_material, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> info, std::size_t length);

// Ciphertext followed by the 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);

// Takes ciphertext followed by its tag; any mismatch is Authentication and yields no bytes.
std::expected<SecretBytes, CryptoError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> aad);

class X25519PrivateKey {
 public:
  static std::expected<X25519PrivateKey, CryptoError> generate();
  // Any 32 bytes make a key; clamping is part of the function.
  static std::expected<X25519PrivateKey, CryptoError> from_bytes(
      std::span<const std::uint8_t> private_key);

  const std::array<std::uint8_t, kX25519KeySize>& public_key() const { return public_key_; }

  // Refuses a peer key that yields the all-zero secret (a small-order point).
  std::expected<SecretBytes, CryptoError> shared_secret(
      std::span<const std::uint8_t> peer_public_key) const;

 private:
  X25519PrivateKey(detail::EvpPkeyPtr key, const std::array<std::uint8_t, kX25519KeySize>& pub)
      : key_(std::move(key)), public_key_(pub) {}
  static std::expected<X25519PrivateKey, CryptoError> adopt(detail::EvpPkeyPtr key);

  detail::EvpPkeyPtr key_;
  std::array<std::uint8_t, kX25519KeySize> public_key_;
};

class EcdsaP256PublicKey {
 public:
  // DER SubjectPublicKeyInfo; keys on any other curve or of another type are WrongKeyType, a
  // point off the curve or at infinity InvalidPublicKey.
  static std::expected<EcdsaP256PublicKey, CryptoError> from_spki_der(
      std::span<const std::uint8_t> der);

  // Checks a DER ECDSA signature over the SHA-256 of `message`.
  bool verify_sha256(std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> der_signature) const;
  // The same over the message's SHA-256 taken already, so that many keys hash it once.
  bool verify_sha256_digest(const Sha256Digest& digest,
                            std::span<const std::uint8_t> der_signature) const;

 private:
  explicit EcdsaP256PublicKey(detail::EvpPkeyPtr key) : key_(std::move(key)) {}

  detail::EvpPkeyPtr key_;
};

// The point of a P-256 SubjectPublicKeyInfo as 0x04 || x || y, x and y in 32 bytes each: the one
// spelling of the point, whether the key came compressed, uncompressed, hybrid or under a longer
// DER length. Read without the key's full check: enough to name its signer, never a key.
std::expected<std::vector<std::uint8_t>, CryptoError> p256_spki_point(
    std::span<const std::uint8_t> der);

class EcdsaP256PrivateKey {
 public:
  static std::expected<EcdsaP256PrivateKey, CryptoError> generate();
  // Keys on any other curve or of another type are WrongKeyType.
  static std::expected<EcdsaP256PrivateKey, CryptoError> from_pkcs8_der(
      std::span<const std::uint8_t> der);

  std::expected<SecretBytes, CryptoError> to_pkcs8_der() const;
  // 91 bytes: the uncompressed point under the standard P-256 header.
  std::expected<std::vector<std::uint8_t>, CryptoError> public_key_spki_der() const;
  // DER ECDSA-Sig-Value over the SHA-256 of `message`.
  std::expected<std::vector<std::uint8_t>, CryptoError> sign_sha256(
      std::span<const std::uint8_t> message) const;

 private:
  explicit EcdsaP256PrivateKey(detail::EvpPkeyPtr key) : key_(std::move(key)) {}

  detail::EvpPkeyPtr key_;
};

// Why 32 bytes cannot stand for an Ed25519 key that only the holder of its private scalar can
// sign for. Verification takes any point it can decode and does not clear a small-order part, so
// each of these lets someone without such a scalar sign, or one scalar sign for two keys.
enum class Ed25519PointFault : std::uint8_t {
  NonCanonical,  // y of p or more, or x = 0 with its sign bit set: a second spelling of a point
  NotOnCurve,    // no x goes with this y
  SmallOrder,    // the neutral point or another of the eight points whose order divides 8
  MixedOrder,    // outside the prime-order subgroup: a key plus a point of small order
};

// None when `encoded` is the canonical encoding of a point of the prime-order subgroup other than
// the neutral point. Throws only when the library fails.
std::optional<Ed25519PointFault> ed25519_point_fault(std::span<const std::uint8_t, 32> encoded);

class Ed25519UncheckedKey;

// Ed25519 public key given as its 32 raw bytes; only a point ed25519_point_fault finds no fault
// in is taken.
class Ed25519PublicKey {
 public:
  static std::expected<Ed25519PublicKey, CryptoError> from_raw(std::span<const std::uint8_t> raw);

  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  friend class Ed25519UncheckedKey;
  explicit Ed25519PublicKey(detail::EvpPkeyPtr key) : key_(std::move(key)) {}

  detail::EvpPkeyPtr key_;
};

// The same 32 bytes before the point is checked, for a caller that looks at the point only once
// a signature matched it: a match costs a few microseconds, the point's check milliseconds, and
// says nothing of who signed until checked() takes the point.
class Ed25519UncheckedKey {
 public:
  static std::expected<Ed25519UncheckedKey, CryptoError> from_raw(
      std::span<const std::uint8_t> raw);

  // Whether `signature` verifies under the point, whatever the point is.
  bool matches(std::span<const std::uint8_t> message,
               std::span<const std::uint8_t> signature) const;
  // The key, when ed25519_point_fault finds no fault in its point.
  std::expected<Ed25519PublicKey, CryptoError> checked() &&;

 private:
  Ed25519UncheckedKey(detail::EvpPkeyPtr key, std::span<const std::uint8_t, 32> raw);

  detail::EvpPkeyPtr key_;
  std::array<std::uint8_t, 32> raw_;
};

inline constexpr int kRsaMinimumBits = 2048;
inline constexpr int kRsaMaximumBits = 16384;
// Trial division of an RSA modulus reaches the primes below 2^kRsaTrialDivisionBits.
inline constexpr int kRsaTrialDivisionBits = 18;

class RsaPssPublicKey;
class RsaPssUncheckedKey;

// The verdicts of RSA modulus checks, by modulus: keys that share one, under other exponents or
// spellings, have it checked once.
class RsaModulusChecks {
 public:
  // How many distinct moduli were checked.
  std::size_t checked() const { return sound_.size(); }

 private:
  friend class RsaPssUncheckedKey;
  std::map<std::vector<std::uint8_t>, bool> sound_;
};

// Work of big-number arithmetic, counted as an exponentiation costs it: n^2 for each squaring or
// multiplication of n-bit numbers. One core of a laptop does about 4 * 10^9 a millisecond.
using BitWork = std::uint64_t;

// RSA public key for RSASSA-PSS with SHA-256 and MGF1-SHA-256; only keys someone must hold the
// private key of are taken. Refused: moduli under 2048 or over 16384 bits, even public exponents
// and 1, and moduli that are a perfect power, have a prime factor below 2^18 or are prime (or,
// rarely, a composite that passes for one).
class RsaPssPublicKey {
 public:
  // DER SubjectPublicKeyInfo of an RSA key. The checks of the modulus take a few milliseconds
  // for a 2048-bit key and up to about a second for a 16,384-bit one.
  static std::expected<RsaPssPublicKey, CryptoError> from_spki_der(
      std::span<const std::uint8_t> der);
  // The same, taking the verdict on the modulus from `checks` once it is there.
  static std::expected<RsaPssPublicKey, CryptoError> from_spki_der(
      std::span<const std::uint8_t> der, RsaModulusChecks& checks);

  // Whether `signature` is over the message whose SHA-256 is `digest`. Any salt length is
  // accepted: signers differ in the length they pick.
  bool verify_sha256_digest(const Sha256Digest& digest,
                            std::span<const std::uint8_t> signature) const;

 private:
  friend class RsaPssUncheckedKey;
  explicit RsaPssPublicKey(detail::EvpPkeyPtr key) : key_(std::move(key)) {}

  detail::EvpPkeyPtr key_;
};

// An RSA key with its size and exponent taken, its modulus not yet checked, for a caller that
// checks the modulus only once a signature matched the key: at 16,384 bits a match costs about a
// millisecond and the modulus's checks a second. A match says nothing of who signed until
// checked() takes the modulus.
class RsaPssUncheckedKey {
 public:
  // Refuses what RsaPssPublicKey::from_spki_der refuses before it looks at the modulus.
  static std::expected<RsaPssUncheckedKey, CryptoError> from_spki_der(
      std::span<const std::uint8_t> der);

  // Whether `signature` verifies under (n, e), whatever n is; salts as verify_sha256_digest takes
  // them.
  bool matches_sha256_digest(const Sha256Digest& digest,
                             std::span<const std::uint8_t> signature) const;
  // The key, when its modulus passes the checks; their verdict is kept in `checks`.
  std::expected<RsaPssPublicKey, CryptoError> checked(RsaModulusChecks& checks) &&;

  // What checked() costs unless `checks` holds the modulus's verdict already.
  BitWork check_work(const RsaModulusChecks& checks) const;

 private:
  RsaPssUncheckedKey(detail::EvpPkeyPtr key, std::vector<std::uint8_t> modulus);

  detail::EvpPkeyPtr key_;
  std::vector<std::uint8_t> modulus_;  // big-endian, no leading zeros
};

// The numbers of an RSA SubjectPublicKeyInfo, read without any of the key's checks: enough to name
// its signer and to size its signatures and their work, never a key.
struct RsaSpkiNumbers {
  std::vector<std::uint8_t> modulus;  // big-endian, no leading zeros
  int exponent_bits = 0;
};
std::expected<RsaSpkiNumbers, CryptoError> rsa_spki_numbers(std::span<const std::uint8_t> der);

// What one RSA verification of a digest costs under a modulus and an exponent of these sizes.
BitWork rsa_match_work(std::size_t modulus_bits, int exponent_bits);

using Sha512Digest = std::array<std::uint8_t, 64>;
Sha512Digest sha512(std::span<const std::uint8_t> data);

// Bytes from the system random source.
std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);
std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count);

}  // namespace kelvo_support::crypto
