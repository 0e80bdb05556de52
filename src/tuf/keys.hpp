#pragma once

// Keys as signed metadata lists them, and what a load learns of them once they sign.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

// The big-number work one load may spend on its signatures (see crypto::BitWork): about eight
// checks of a 16,384-bit modulus, some six seconds on one core of a laptop. A load that meets a
// few keys of the usual sizes spends a hundredth of it or less.
inline constexpr std::uint64_t kKeyWorkOfOneLoad = std::uint64_t{1} << 45;

// What one load learnt of the keys it met. A key id is the hash of the key's whole listing,
// checked when the document is parsed, so one id names one key in every document of the load;
// but one key has as many ids as listings that differ, so what a key's checks learn is kept by
// its public bytes, and an RSA modulus's verdict by the modulus. A key is read when a signature
// under it is checked or its signer is asked for. Its checks, up to a second for an RSA modulus,
// run only once a signature verifies under it, once per key and once per RSA modulus whatever
// ids and exponents list them: a signature that does not verify costs a verification alone.
//
// All of it is counted against a bound of work: a verification or check that would pass it is
// not done, and from then on every signature is refused, the load `exhausted`.
class KeyChecks {
 public:
  // Checking stops, and every count falls short, once `abandon` is true.
  explicit KeyChecks(const std::atomic<bool>* abandon = nullptr,
                     std::uint64_t work_bound = kKeyWorkOfOneLoad);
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
  bool verifies(const std::string& keyid, const Key& key, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> signature);
  bool abandoned() const;
  // Whether a verification or check was refused for the bound of work.
  bool exhausted() const;

  // How many distinct public keys had their checks run, and how many RSA moduli among them.
  std::size_t keys_checked() const;
  std::size_t rsa_moduli_checked() const;
  // How many signatures were verified, and the work spent on them and on the checks.
  std::size_t verifications() const;
  std::uint64_t work_spent() const;

 private:
  friend std::optional<std::string> public_key_identity(const Key& key);
  struct Entry;
  struct Learnt;
  Entry& entry(const std::string& keyid, const Key& key);

  // Whether `work` fits in what is left of the bound, and then spends it.
  bool spend(std::uint64_t work);

  const std::atomic<bool>* abandon_;
  std::uint64_t work_bound_;
  std::unique_ptr<Learnt> learnt_;
};

}  // namespace kelvo_tuf
