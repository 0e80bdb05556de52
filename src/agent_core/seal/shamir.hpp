#pragma once

// The pool key split 2-of-3 over GF(2^8) and the text of the recovery codes.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "support/secret.hpp"

namespace kelvo_agent_core::shamir {

inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::string_view kRecoveryCodePrefix = "kelvo-recover-v1.";
inline constexpr std::size_t kRecoveryCodeLength = 67;

enum class ShamirError : std::uint8_t { Randomness, NotEnoughShares, Code, Checksum };

std::string_view message(ShamirError error);
std::string_view debug(ShamirError error);

struct Share {
  std::uint8_t x = 0;
  std::array<std::uint8_t, kSecretSize> y{};

  ~Share() { wipe(); }
  Share() = default;
  Share(const Share&) = default;
  Share& operator=(const Share&) = default;
  void wipe() noexcept;
  friend bool operator==(const Share&, const Share&) = default;
};

// Shares for x = 1, 2, 3.
std::expected<std::array<Share, 3>, ShamirError> split_secret(
    std::span<const std::uint8_t, kSecretSize> secret);
// The line through the given coefficients; split_secret draws them at random.
std::array<Share, 3> split_secret_with(std::span<const std::uint8_t, kSecretSize> secret,
                                       std::span<const std::uint8_t, kSecretSize> coefficients);

std::expected<kelvo_support::SecretBytes, ShamirError> combine_shares(std::span<const Share> shares);

// The wiping holder keeps the code text out of stray copies.
kelvo_support::SecretText encode_recovery_code(const Share& share);
std::expected<Share, ShamirError> parse_recovery_code(std::string_view text);

// Field arithmetic, exposed for its tests.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);
std::uint8_t gf_inv(std::uint8_t a);

}  // namespace kelvo_agent_core::shamir
