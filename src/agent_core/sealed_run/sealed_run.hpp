#pragma once

// The X25519 key pair to which consumers seal runs for this node, made from a 32-byte seed that
// the caller keeps.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "support/crypto.hpp"
#include "support/secret.hpp"

namespace kelvo_agent_core::sealed_run {

inline constexpr std::size_t kSeedSize = 32;

class SealedRunKeyPair {
 public:
  // Fails with a text when the seed is not 32 bytes or the library refuses it.
  static std::expected<SealedRunKeyPair, std::string> from_seed(std::span<const std::uint8_t> seed);

  const std::array<std::uint8_t, kelvo_support::crypto::kX25519KeySize>& public_key() const {
    return key_.public_key();
  }
  // Standard base64 with padding, as the serving-key binding carries it.
  std::string public_key_base64() const;
  const kelvo_support::crypto::X25519PrivateKey& private_key() const { return key_; }

 private:
  explicit SealedRunKeyPair(kelvo_support::crypto::X25519PrivateKey key) : key_(std::move(key)) {}

  kelvo_support::crypto::X25519PrivateKey key_;
};

// 32 bytes from the system random source.
std::expected<kelvo_support::SecretBytes, std::string> generate_seed();

}  // namespace kelvo_agent_core::sealed_run
