#include "agent_core/app_tokens/app_tokens.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_agent_core::app_tokens {
namespace {

namespace crypto = kelvo_support::crypto;
using kelvo_support::Uuid;

std::string labelled_mac(Pepper pepper, std::string_view label, std::string_view value) {
  std::vector<std::uint8_t> message;
  message.reserve(label.size() + 1 + value.size());
  const auto label_bytes = crypto::bytes_of(label);
  message.insert(message.end(), label_bytes.begin(), label_bytes.end());
  message.push_back(0);
  const auto value_bytes = crypto::bytes_of(value);
  message.insert(message.end(), value_bytes.begin(), value_bytes.end());
  return kelvo_support::hex::encode(crypto::hmac_sha256(pepper, message));
}

std::expected<Uuid, AppTokenError> random_token_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::fill_random(bytes)) return std::unexpected(AppTokenError::RandomnessUnavailable);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

}  // namespace

std::string_view message(AppTokenError error) {
  switch (error) {
    case AppTokenError::RandomnessUnavailable:
      return "randomness was unavailable";
    case AppTokenError::InvalidFormat:
      return "the app token format is invalid";
  }
  return "the app token format is invalid";
}

std::expected<std::string, AppTokenError> mint_secret_43() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::fill_random(bytes)) return std::unexpected(AppTokenError::RandomnessUnavailable);
  auto text = kelvo_support::base64::encode_url(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::expected<MintedAppToken, AppTokenError> mint_app_token() {
  auto token_id = random_token_id();
  if (!token_id) return std::unexpected(token_id.error());
  auto secret = mint_secret_43();
  if (!secret) return std::unexpected(secret.error());
  std::string text;
  text.reserve(kAppTokenLength);
  text.append(kAppTokenPrefix).append(token_id->to_string()).append(".").append(*secret);
  return MintedAppToken{std::move(text), *token_id};
}

std::expected<ParsedAppToken, AppTokenError> parse_app_token(std::string_view text) {
  const auto invalid = std::unexpected(AppTokenError::InvalidFormat);
  if (!text.starts_with(kAppTokenPrefix)) return invalid;
  const auto rest = text.substr(kAppTokenPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return invalid;
  const auto token_id = Uuid::parse(rest.substr(0, dot));
  if (!token_id) return invalid;
  const auto secret = rest.substr(dot + 1);
  if (secret.size() != kSecretLength) return invalid;
  if (!std::ranges::all_of(secret, kelvo_support::base64::is_url_char)) return invalid;
  return ParsedAppToken{*token_id, secret};
}

std::string app_token_mac(Pepper pepper, std::string_view text) {
  return labelled_mac(pepper, kAppTokenMacLabel, text);
}

std::string presented_key_mac(Pepper pepper, std::string_view key) {
  return labelled_mac(pepper, kPresentedKeyMacLabel, key);
}

bool app_token_mac_matches(Pepper pepper, std::string_view text, std::string_view stored_mac) {
  if (stored_mac.size() != 64) return false;
  return secrets_match(app_token_mac(pepper, text), stored_mac);
}

bool secrets_match(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secrets_match(std::string_view a, std::string_view b) {
  return secrets_match(crypto::bytes_of(a), crypto::bytes_of(b));
}

std::expected<std::array<std::uint8_t, kPepperSize>, AppTokenError> generate_app_token_pepper() {
  std::array<std::uint8_t, kPepperSize> pepper{};
  if (!crypto::fill_random(pepper)) return std::unexpected(AppTokenError::RandomnessUnavailable);
  return pepper;
}

}  // namespace kelvo_agent_core::app_tokens
