#include "agent/device_credential_form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::device_credential_form {
namespace {

constexpr std::size_t kSecretLength = 43;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kMaxChecksummedLength = 105;
constexpr std::string_view kChecksumTag = "kelvo.credential-checksum/1";

bool is_base64url(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string checksum_of(std::string_view body) {
  std::vector<std::uint8_t> input(kChecksumTag.begin(), kChecksumTag.end());
  input.push_back(0);
  input.insert(input.end(), body.begin(), body.end());
  const auto digest = kelvo_support::crypto::sha256(input);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

bool valid_checksummed(std::string_view text) {
  if (text.size() > kMaxChecksummedLength || !text.starts_with(kDevicePrefix)) return false;
  const auto last_dot = text.rfind('.');
  if (last_dot == std::string_view::npos || last_dot < kDevicePrefix.size()) return false;
  const auto checksum = text.substr(last_dot + 1);
  if (checksum.size() != kChecksumLength || !is_lower_hex(checksum)) return false;
  const auto middle = text.substr(kDevicePrefix.size(), last_dot - kDevicePrefix.size());
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos) return false;
  const auto identifier = middle.substr(0, dot);
  const auto secret = middle.substr(dot + 1);
  const auto id = kelvo_support::Uuid::parse(identifier);
  if (!id || id->to_string() != identifier) return false;
  if (id->version() < 1 || id->version() > 5 || !id->is_rfc4122_variant()) return false;
  if (secret.size() != kSecretLength || !is_base64url(secret)) return false;
  return checksum_of(text.substr(0, last_dot)) == checksum;
}

}  // namespace

bool is_device_credential(std::string_view text) {
  if (!text.starts_with(kDevicePrefix)) return false;
  const auto rest = text.substr(kDevicePrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  if (!kelvo_support::Uuid::parse(rest.substr(0, dot))) return false;
  const auto tail = rest.substr(dot + 1);
  if (tail.empty()) return false;
  if (tail.find('.') != std::string_view::npos) return valid_checksummed(text);
  return tail.size() == kSecretLength && is_base64url(tail);
}

}  // namespace kelvo_agent::device_credential_form
