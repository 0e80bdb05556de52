#include "agent_core/seal/shamir.hpp"

#include <algorithm>
#include <vector>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent_core::shamir {

namespace crypto = kelvo_support::crypto;

namespace {

constexpr std::size_t kShareBytes = 1 + kSecretSize;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kCodeBytes = kShareBytes + kChecksumBytes;

std::uint8_t times_two(std::uint8_t a) {
  const bool high = (a & 0x80U) != 0;
  auto doubled = static_cast<std::uint8_t>(a << 1U);
  return high ? static_cast<std::uint8_t>(doubled ^ 0x1BU) : doubled;
}

std::array<std::uint8_t, kChecksumBytes> checksum(std::span<const std::uint8_t> share_bytes) {
  const auto digest = crypto::sha256(share_bytes);
  std::array<std::uint8_t, kChecksumBytes> out{};
  std::copy_n(digest.begin(), kChecksumBytes, out.begin());
  return out;
}

}  // namespace

std::string_view message(ShamirError error) {
  switch (error) {
    case ShamirError::Randomness:
      return "random coefficients could not be generated";
    case ShamirError::NotEnoughShares:
      return "at least two distinct shares are needed";
    case ShamirError::Code:
      return "the recovery code is not a valid kelvo-recover-v1 code";
    case ShamirError::Checksum:
      return "the recovery code's checksum does not match \u2014 a typo or a corrupted code";
  }
  return "the recovery code is not a valid kelvo-recover-v1 code";
}

std::string_view debug(ShamirError error) {
  switch (error) {
    case ShamirError::Randomness:
      return "Randomness";
    case ShamirError::NotEnoughShares:
      return "NotEnoughShares";
    case ShamirError::Code:
      return "Code";
    case ShamirError::Checksum:
      return "Checksum";
  }
  return "Code";
}

void Share::wipe() noexcept {
  volatile std::uint8_t* p = y.data();
  for (std::size_t i = 0; i < y.size(); ++i) p[i] = 0;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if ((b & 1U) != 0) product ^= a;
    a = times_two(a);
    b = static_cast<std::uint8_t>(b >> 1U);
  }
  return product;
}

std::uint8_t gf_inv(std::uint8_t a) {
  // a^254 by square and multiply; 0 maps to 0, which no caller divides by.
  std::uint8_t result = 1;
  std::uint8_t base = a;
  for (unsigned exponent = 254; exponent != 0; exponent >>= 1U) {
    if ((exponent & 1U) != 0) result = gf_mul(result, base);
    base = gf_mul(base, base);
  }
  return result;
}

std::array<Share, 3> split_secret_with(std::span<const std::uint8_t, kSecretSize> secret,
                                       std::span<const std::uint8_t, kSecretSize> coefficients) {
  std::array<Share, 3> shares;
  for (std::uint8_t x = 1; x <= 3; ++x) shares[x - 1U].x = x;
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    const std::uint8_t a = coefficients[i];
    const std::uint8_t a2 = times_two(a);
    shares[0].y[i] = static_cast<std::uint8_t>(secret[i] ^ a);
    shares[1].y[i] = static_cast<std::uint8_t>(secret[i] ^ a2);
    shares[2].y[i] = static_cast<std::uint8_t>(secret[i] ^ a ^ a2);
  }
  return shares;
}

std::expected<std::array<Share, 3>, ShamirError> split_secret(
    std::span<const std::uint8_t, kSecretSize> secret) {
  std::vector<std::uint8_t> coefficients(kSecretSize);
  if (!crypto::fill_random(coefficients)) {
    kelvo_support::wipe_bytes(coefficients);
    return std::unexpected(ShamirError::Randomness);
  }
  auto shares =
      split_secret_with(secret, std::span<const std::uint8_t, kSecretSize>(coefficients));
  kelvo_support::wipe_bytes(coefficients);
  return shares;
}

std::expected<kelvo_support::SecretBytes, ShamirError> combine_shares(
    std::span<const Share> shares) {
  const Share* first = nullptr;
  const Share* second = nullptr;
  for (const auto& share : shares) {
    if (share.x < 1 || share.x > 3) return std::unexpected(ShamirError::Code);
    if (first == nullptr) {
      first = &share;
    } else if (second == nullptr && share.x != first->x) {
      second = &share;
    }
  }
  if (first == nullptr || second == nullptr) return std::unexpected(ShamirError::NotEnoughShares);
  const std::uint8_t xa = first->x;
  const std::uint8_t xb = second->x;
  const std::uint8_t denominator_inverse = gf_inv(static_cast<std::uint8_t>(xa ^ xb));
  const std::uint8_t weight_a = gf_mul(xb, denominator_inverse);
  const std::uint8_t weight_b = gf_mul(xa, denominator_inverse);
  std::vector<std::uint8_t> secret(kSecretSize);
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    secret[i] = static_cast<std::uint8_t>(gf_mul(first->y[i], weight_a) ^
                                          gf_mul(second->y[i], weight_b));
  }
  return kelvo_support::SecretBytes(std::move(secret));
}

kelvo_support::SecretText encode_recovery_code(const Share& share) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kCodeBytes);
  bytes.push_back(share.x);
  bytes.insert(bytes.end(), share.y.begin(), share.y.end());
  const auto sum = checksum(bytes);
  bytes.insert(bytes.end(), sum.begin(), sum.end());
  std::string text(kRecoveryCodePrefix);
  std::string body = kelvo_support::base64::encode_url(bytes);
  text += body;
  kelvo_support::wipe_bytes(bytes);
  kelvo_support::wipe_string(body);
  return kelvo_support::SecretText(std::move(text));
}

std::expected<Share, ShamirError> parse_recovery_code(std::string_view text) {
  const std::string_view trimmed = kelvo_support::text::trim(text);
  if (!trimmed.starts_with(kRecoveryCodePrefix)) return std::unexpected(ShamirError::Code);
  const std::string_view body = trimmed.substr(kRecoveryCodePrefix.size());
  auto decoded = kelvo_support::base64::decode_url(body);
  if (!decoded) return std::unexpected(ShamirError::Code);
  kelvo_support::SecretBytes bytes(std::move(*decoded));
  const auto view = bytes.span();
  if (view.size() != kCodeBytes) return std::unexpected(ShamirError::Code);
  if (view[0] < 1 || view[0] > 3) return std::unexpected(ShamirError::Code);
  const auto expected = checksum(view.first(kShareBytes));
  if (!std::ranges::equal(expected, view.subspan(kShareBytes))) {
    return std::unexpected(ShamirError::Checksum);
  }
  Share share;
  share.x = view[0];
  std::ranges::copy(view.subspan(1, kSecretSize), share.y.begin());
  return share;
}

}  // namespace kelvo_agent_core::shamir
