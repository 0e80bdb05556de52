#pragma once

// Keys as signed metadata lists them, and what a load learns of them once they sign.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/crypto.hpp"

namespace kelvo_tuf {

// A key as a document lists it. Parsing keeps its bytes and nothing more: who signs for it, and
// whether anyone must hold a private key to, is learnt only when a signature under it is checked
// (KeyChecks).
struct Key {
  std::string type;
  std::string scheme;
  std::string public_value;
};

// The key's signer name (KeyChecks::signer_name), for a key that someone must hold the private
// key of. None when the key cannot be
// read, or when no private key need be held to sign for it: an RSA exponent that is even or 1,
// an RSA modulus that is prime, a perfect power or has a factor below 2^18, an Ed25519 point that
// is not the canonical spelling of a point of the prime-order subgroup (the neutral point, a
// point of small order, a key plus one), an ECDSA point at infinity.
std::optional<std::string> public_key_identity(const Key& key);

// The bytes a document's signatures cover. RSA and ECDSA verify over their SHA-256, taken once
// for every key that signs them; Ed25519 hashes the bytes themselves anew for each key.
class SignedBytes {
 public:
  explicit SignedBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool hashed() const { return sha256_.has_value(); }
  const kelvo_support::crypto::Sha256Digest& sha256();

 private:
  std::span<const std::uint8_t> bytes_;
  std::optional<kelvo_support::crypto::Sha256Digest> sha256_;
};

// The work one load may waste on signatures that come to nothing (see crypto::BitWork): about two
// seconds on one core of a laptop, some 800 failed verifications under 16,384-bit keys, or 100
// Ed25519 ones over 10 MiB.
inline constexpr std::uint64_t kWastedKeyWorkOfOneLoad = std::uint64_t{1} << 43;

// What one load learnt of the keys it met. A key id is the hash of the key's whole listing,
// checked when the document is parsed, so one id names one key in every document of the load;
// but one key has as many ids as listings that differ, so what a key's checks learn is kept by
// its public bytes, and an RSA modulus's verdict by the modulus. A key is read when a signature
// under it is checked or its signer is asked for. Its checks, up to a second for an RSA modulus,
// run only once a signature verifies under it, once per key and once per RSA modulus whatever
// ids and exponents list them: a signature that does not verify costs a verification alone.
//
// All of it is counted, the bytes each verification hashes included. Work that makes a signer
// count is what the thresholds a load must meet ask of their keys, and is not bounded here: each
// role counts no more signers than its threshold, and each key is checked once a load. Work that
// comes to nothing (a signature that does not verify, a key that no one need hold, a key that
// cannot be read) has a bound: a verification that could pass it is not made; the checks of a
// key that matched are, and when they fail they may pass it by themselves (up to about half of
// it for a 16,384-bit modulus). Work past the bound ends the checking, and from then on every
// signature is refused, the load `exhausted`.
class KeyChecks {
 public:
  // Checking stops, and every count falls short, once `abandon` is true.
  explicit KeyChecks(const std::atomic<bool>* abandon = nullptr,
                     std::uint64_t waste_bound = kWastedKeyWorkOfOneLoad);
  KeyChecks(KeyChecks&&) noexcept;
  KeyChecks& operator=(KeyChecks&&) noexcept;
  ~KeyChecks();

  // The signer of the key listed under `keyid`: the key's family and the SHA-256 of what names
  // it, Ed25519's raw 32 bytes, the ECDSA point uncompressed, the RSA modulus alone (a private key
  // for one exponent yields one for any other, and e and e + lambda(n) even verify the same
  // signatures). Read without the key's checks, so keys listed under two ids that share it have
  // one signer. None when the key cannot be read.
  std::optional<std::string> signer_name(const std::string& keyid, const Key& key);
  // Whether `signature` is its signer's over `message`. A signature of a size the key cannot
  // make is refused unverified; a key no one must hold verifies nothing.
  bool verifies(const std::string& keyid, const Key& key, SignedBytes& message,
                std::span<const std::uint8_t> signature);
  bool abandoned() const;
  // Whether an attempt was refused, or checking ended, for the bound of wasted work.
  bool exhausted() const;

  // How many distinct public keys had their checks run, and how many RSA moduli among them.
  std::size_t keys_checked() const;
  std::size_t rsa_moduli_checked() const;
  // How many signatures were verified; all the work spent on them, on the keys' checks and on
  // hashing; and the part of it that came to nothing.
  std::size_t verifications() const;
  std::uint64_t work_spent() const;
  std::uint64_t work_wasted() const;

 private:
  friend std::optional<std::string> public_key_identity(const Key& key);
  struct Entry;
  struct Learnt;
  Entry& entry(const std::string& keyid, const Key& key);

  // Whether `work` may yet come to nothing within the bound; refusing ends the checking.
  bool may_waste(std::uint64_t work);
  // Counts work that came to nothing; past the bound the checking ends. False, for the caller.
  bool wasted(std::uint64_t work);

  const std::atomic<bool>* abandon_;
  std::uint64_t waste_bound_;
  std::unique_ptr<Learnt> learnt_;
};

}  // namespace kelvo_tuf
