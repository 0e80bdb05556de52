#pragma once

// Bearer credentials that the agent hands to local programs, and the keyed MACs under which it
// recognises them later without storing them in the clear.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "support/uuid.hpp"

namespace kelvo_agent_core::app_tokens {

// Names the product, the kind (app token) and format 1. Never change: issued tokens carry it.
inline constexpr std::string_view kAppTokenPrefix = "kelvo_app_v1_";
// Stored MACs are only ever recomputed, so these labels are fixed for the life of the data.
inline constexpr std::string_view kAppTokenMacLabel = "app-token";
inline constexpr std::string_view kPresentedKeyMacLabel = "bearer-key";

inline constexpr std::size_t kSecretLength = 43;
inline constexpr std::size_t kAppTokenLength = 93;
inline constexpr std::size_t kPepperSize = 32;

enum class AppTokenError : std::uint8_t { RandomnessUnavailable, InvalidFormat };

std::string_view message(AppTokenError error);

using Pepper = std::span<const std::uint8_t, kPepperSize>;

struct MintedAppToken {
  std::string text;
  kelvo_support::Uuid token_id;
};

struct ParsedAppToken {
  kelvo_support::Uuid token_id;
  // The 43 characters after the first dot, inside the parsed text.
  std::string_view secret;
};

std::expected<MintedAppToken, AppTokenError> mint_app_token();
// 32 fresh random bytes as unpadded base64url.
std::expected<std::string, AppTokenError> mint_secret_43();
std::expected<ParsedAppToken, AppTokenError> parse_app_token(std::string_view text);

// 64 lowercase hex digits of HMAC-SHA256(pepper, label || 0x00 || value).
std::string app_token_mac(Pepper pepper, std::string_view text);
std::string presented_key_mac(Pepper pepper, std::string_view key);
// Stored MACs compare byte for byte, so upper-case hex never matches.
bool app_token_mac_matches(Pepper pepper, std::string_view text, std::string_view stored_mac);

// Constant time over the common length; different lengths never match.
bool secrets_match(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool secrets_match(std::string_view a, std::string_view b);

std::expected<std::array<std::uint8_t, kPepperSize>, AppTokenError> generate_app_token_pepper();

}  // namespace kelvo_agent_core::app_tokens
