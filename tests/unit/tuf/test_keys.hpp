#pragma once

// Signing keys the tests make with libcrypto: each public key as a document may list it, with
// the private key that signs for it.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_tuf::testing {

using Der = std::vector<std::uint8_t>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// The PEM text of a SubjectPublicKeyInfo.
std::string public_pem(const Der& spki);

// One listing of a public key ("ed25519", "ecdsa" or "rsa"), and the private key behind it.
// Listings that share `signer` stand for one signer. A forged listing has no signer: the
// repository fixture signs for it as `forge` (a JSON object, see forge.js) says, without any
// private key such a key would need, and may itself name its public value.
struct Listed {
  std::string keytype;
  std::string scheme;
  std::string public_value;
  PrivateKey signer;
  std::string forge;
  // What signs here for a forged listing, where the test itself can: the private exponent of a
  // factorable RSA modulus.
  PrivateKey forger = nullptr;

  // A signature in the listing's scheme: Ed25519, or ECDSA or RSA-PSS over SHA-256; by the
  // forger for a forged listing.
  Der sign(std::string_view message) const;
  // The signer as PKCS#8 PEM.
  std::string private_pem() const;
};

// A listing whose public value is PEM, with that SubjectPublicKeyInfo in hex instead.
Listed spelled_in_hex(Listed pem_listing);

// One Ed25519 key, from its 32-byte seed or a fresh one.
struct Ed25519Key {
  Ed25519Key();
  explicit Ed25519Key(const Der& seed);

  // The raw 32 bytes in hex, or the SubjectPublicKeyInfo as PEM.
  Listed listed(bool as_pem = false) const;
  // Its point plus one of order 8, which the seed's scalar signs for too.
  Listed plus_torsion() const;

  PrivateKey key;
  Der seed;
  Der raw;  // the public key's 32 bytes
};

// One ECDSA P-256 key and the spellings a document may give it.
struct EcdsaKey {
  EcdsaKey();

  Listed listed(const Der& der, bool as_pem = false) const;
  // The point in `form` (0x02/0x03 compressed, 0x06/0x07 hybrid) under its own header.
  Der with_point(std::uint8_t form) const;
  // The same structure with its outer length in the long form.
  Der long_length() const;

  PrivateKey key;
  Der spki;  // 26-byte header, then 04 x y
};

// An RSA modulus (2048 bits unless asked otherwise) whose owner can sign for it under several
// public exponents: its primes admit both 3 and 65537.
class RsaModulus {
 public:
  explicit RsaModulus(int bits = 2048);

  // (n, e) as SubjectPublicKeyInfo; with `plus_lambda`, (n, e + lambda(n)), under which every
  // signature for (n, e) verifies unchanged.
  Der spki(unsigned long e, bool plus_lambda = false) const;
  // A spelling of (n, something), signed for by the private key of exponent `signer_e`.
  Listed listed(const Der& der, unsigned long signer_e = 65537, bool as_pem = false) const;
  // (n, 1), which anyone signs for.
  Listed exponent_one() const;
  // `der` with its outer length written with a needless leading zero byte.
  static Der padded_length(const Der& der);

 private:
  struct Numbers;
  std::shared_ptr<const Numbers> numbers_;
};

// Moduli of at least 2048 bits whose factors anyone finds, and so a private exponent for them.
enum class Factorable : std::uint8_t {
  Prime,            // n prime
  Square,           // n = p^2
  Cube,             // n = p^3
  TimesThree,       // n = 3q
  TimesSmallPrime,  // n = 65521q, the largest prime below 2^16
};
// Such a modulus with exponent 65537 in PEM, which the fixture signs for with the private
// exponent the factors give.
Listed factorable_rsa(Factorable kind);
// The prime `p_hex` (hexadecimal) as a modulus under exponent `e`, in PEM, which the fixture
// signs for with d = 1/e mod p - 1; none when e and p - 1 share a factor.
std::optional<Listed> prime_rsa(std::string_view p_hex, unsigned long e);

// A key of a 16,384-bit modulus no one need have factored, and a signature of its size that
// verifies under no key: a document that lists it and carries that signature costs a client one
// failed verification, or, were the modulus checked first, the whole of its checks.
struct Unverified {
  Listed key;  // signed for by the fixture with `signature` (forge.js "rsa-unverified")
  Der signature;
};
// `count` such keys, each modulus a distinct product of sixteen of twenty 1024-bit primes (up to
// 4,845): free of small factors, not a power and not prime, so each passes every check.
std::vector<Unverified> unverified_large_rsa(std::size_t count, unsigned long e = 65537);
// `count` Ed25519 keys, each with a signature that verifies under it for no document, yet one
// that a verifier follows to its end, hashing all that it covers (forge.js "ed25519-unverified").
std::vector<Unverified> unverified_ed25519(std::size_t count);

// Keys of 16,384-bit moduli with exponent 65537, each the product of 32 primes of its own:
// a client spends on one what it spends on a two-prime key of its size (verifications of its size
// and the one check of its modulus), and it is made in a fraction of a second where a two-prime
// one takes minutes. The fixture signs for each with its primes (forge.js "rsa-primes"), as its
// holder would; `sign` does too, slowly. The first `count` of one list made once per process.
std::vector<Listed> large_rsa(std::size_t count);

// Keys as a repository spec of the fixture lists them (keyed.js), each with its private key or
// forgery, and a role's keys under a threshold.
std::string spec_keys(const std::vector<Listed>& keys);
std::string spec_role(std::uint64_t threshold, const std::vector<Listed>& keys);

// The neutral point as an Ed25519 key, in its one canonical spelling or as y = p + 1; anyone
// signs for it.
Listed ed25519_neutral(bool canonical);

}  // namespace kelvo_tuf::testing
