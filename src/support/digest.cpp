#include "support/digest.hpp"

#include <algorithm>

#include "support/hex.hpp"

namespace kelvo_support {
namespace {

constexpr std::size_t kDigestHexLength = 64;

}  // namespace

bool is_sha256_digest_text(std::string_view text) {
  return text.size() == kSha256DigestPrefix.size() + kDigestHexLength &&
         text.starts_with(kSha256DigestPrefix) &&
         hex::is_lower_hex(text.substr(kSha256DigestPrefix.size()));
}

std::string sha256_digest_text(std::span<const std::uint8_t, 32> digest) {
  std::string out(kSha256DigestPrefix);
  out += hex::encode(digest);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_sha256_digest_text(std::string_view text) {
  if (!is_sha256_digest_text(text)) return std::nullopt;
  const auto bytes = hex::decode(text.substr(kSha256DigestPrefix.size()));
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace kelvo_support
