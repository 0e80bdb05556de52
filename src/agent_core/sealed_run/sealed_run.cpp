#include "agent_core/sealed_run/sealed_run.hpp"

#include "support/base64.hpp"

namespace kelvo_agent_core::sealed_run {

namespace crypto = kelvo_support::crypto;

std::expected<SealedRunKeyPair, std::string> SealedRunKeyPair::from_seed(
    std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return std::unexpected("the sealed-run seed is not 32 bytes");
  auto key = crypto::X25519PrivateKey::from_bytes(seed);
  if (!key) return std::unexpected(std::string(crypto::message(key.error())));
  return SealedRunKeyPair(std::move(*key));
}

std::string SealedRunKeyPair::public_key_base64() const {
  return kelvo_support::base64::encode_standard(key_.public_key());
}

std::expected<kelvo_support::SecretBytes, std::string> generate_seed() {
  std::vector<std::uint8_t> drawn(kSeedSize);
  const auto filled = crypto::fill_random(drawn);
  // Handed to the wiping holder at once, so a partial draw is wiped too.
  kelvo_support::SecretBytes seed(std::move(drawn));
  if (!filled) return std::unexpected(std::string(crypto::message(filled.error())));
  return seed;
}

}  // namespace kelvo_agent_core::sealed_run
