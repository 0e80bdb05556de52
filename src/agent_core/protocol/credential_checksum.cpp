#include "agent_core/protocol/credential_checksum.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol::credential_checksum {
namespace {

constexpr std::string_view kDomain = "kelvo.credential-checksum/1";
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kSecretLength = 43;

bool known_prefix(std::string_view prefix) {
  return prefix == kDevicePrefix || prefix == kSiteKeyPrefix || prefix == kApiKeyPrefix;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string checksum_of(std::string_view body) {
  kelvo_support::crypto::Sha256 hash;
  hash.update(bytes_of(kDomain));
  const std::array<std::uint8_t, 1> separator{0};
  hash.update(separator);
  hash.update(bytes_of(body));
  const auto digest = hash.finish();
  return kelvo_support::hex::encode(std::span(digest).first(kChecksumLength / 2));
}

bool validate_checksummed(std::string_view text, std::string_view prefix) {
  if (text.size() > kMaxCredentialLength) return false;
  if (!known_prefix(prefix)) return false;
  const std::size_t last_stop = text.rfind('.');
  if (last_stop == std::string_view::npos) return false;
  const std::string_view checksum = text.substr(last_stop + 1);
  if (checksum.size() != kChecksumLength || !kelvo_support::hex::is_lower_hex(checksum)) {
    return false;
  }
  if (last_stop < prefix.size() || !text.starts_with(prefix)) return false;
  const std::string_view middle = text.substr(prefix.size(), last_stop - prefix.size());
  const std::size_t first_stop = middle.find('.');
  if (first_stop == std::string_view::npos) return false;
  const std::string_view identifier = middle.substr(0, first_stop);
  const std::string_view secret = middle.substr(first_stop + 1);
  const auto id = kelvo_support::Uuid::parse(identifier);
  if (!id || id->to_string() != identifier) return false;
  if (id->version() < 1 || id->version() > 5) return false;
  if (secret.size() != kSecretLength) return false;
  if (!id->is_rfc4122_variant()) return false;
  if (!std::all_of(secret.begin(), secret.end(), kelvo_support::base64::is_url_char)) return false;
  return checksum_of(text.substr(0, last_stop)) == checksum;
}

}  // namespace kelvo_agent_core::protocol::credential_checksum
