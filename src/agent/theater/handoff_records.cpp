#include "agent/theater/handoff_records.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "agent_core/app_tokens/app_tokens.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/hex.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

constexpr std::size_t kSecretChars = 43;

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The next code point, or nothing for a malformed, overlong or surrogate sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  at += length;
  return value;
}

std::string_view state_word(PlaybackState state) {
  switch (state) {
    case PlaybackState::Opened:
      return "Opened";
    case PlaybackState::Playing:
      return "Playing";
    case PlaybackState::Paused:
      return "Paused";
  }
  return "Opened";
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal without a leading zero (other than "0" itself), as a parser writes it back.
std::optional<unsigned> canonical_number(std::string_view text, unsigned max) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > max) return std::nullopt;
  return value;
}

bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const auto dot = host.find('.', start);
    if (!canonical_number(host.substr(start, dot - start), 255)) return false;
    if (dot == std::string_view::npos) return parts == 3;
    start = dot + 1;
  }
}

// A host a URL parser keeps byte for byte: lowercase labels, or a canonical address.
bool canonical_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.find('.') != std::string_view::npos) return false;
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> address{};
    if (::inet_pton(AF_INET6, inner.c_str(), address.data()) != 1) return false;
    std::array<char, INET6_ADDRSTRLEN> written{};
    if (::inet_ntop(AF_INET6, address.data(), written.data(), written.size()) == nullptr) {
      return false;
    }
    return inner == written.data();
  }
  if (host.empty() || host.starts_with('.') || host.ends_with('.')) return false;
  const auto last_dot = host.rfind('.');
  const auto last = last_dot == std::string_view::npos ? host : host.substr(last_dot + 1);
  // A numeric last label makes the whole host an IPv4 address.
  if (all_digits(last) || last.starts_with("0x")) return canonical_ipv4(host);
  bool label_start = true;
  for (const char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (c == '.' ? label_start : !plain) return false;
    label_start = c == '.';
  }
  return true;
}

}  // namespace

bool valid_gateway_origin(std::string_view origin) {
  if (origin.size() > 128) return false;
  unsigned default_port = 0;
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
    default_port = 80;
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
    default_port = 443;
  } else {
    return false;
  }
  const auto close = origin.rfind(']');
  const auto colon = origin.rfind(':');
  std::string_view host = origin;
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const auto port = canonical_number(origin.substr(colon + 1), 65535);
    if (!port || *port == default_port) return false;
    host = origin.substr(0, colon);
  }
  return canonical_host(host);
}

bool valid_video_mime(std::string_view mime) {
  if (mime.size() < 7 || mime.size() > 128 || !mime.starts_with("video/")) return false;
  return std::ranges::all_of(mime, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E && c != ';';
  });
}

bool valid_destination_label(std::string_view label) {
  if (label.empty() || label.size() > 256) return false;
  for (std::size_t at = 0; at < label.size();) {
    const auto point = next_code_point(label, at);
    if (!point || *point < 0x20 || (*point >= 0x7F && *point <= 0x9F)) return false;
  }
  return true;
}

bool valid_file_digest(std::string_view digest) {
  return kelvo_support::is_sha256_digest_text(digest);
}

bool valid_generation_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, base64url_char);
}

bool valid_source_clock(const SourceClock& clock) {
  return clock.time_ms <= kMaxTimeMs && clock.width >= 1 && clock.width <= kMaxFrameSide &&
         clock.height >= 1 && clock.height <= kMaxFrameSide &&
         valid_generation_id(clock.file_generation_id);
}

std::string sha256_hex(std::string_view text) {
  return kelvo_support::hex::encode(
      kelvo_support::crypto::sha256(kelvo_support::crypto::bytes_of(text)));
}

std::string sha256_secret(std::string_view secret) {
  return std::string(kelvo_support::kSha256DigestPrefix) + sha256_hex(secret);
}

bool secret_hash_matches(std::string_view presented, std::string_view stored_digest) {
  if (presented.size() != kSecretChars || !std::ranges::all_of(presented, base64url_char)) {
    return false;
  }
  return kelvo_agent_core::app_tokens::secrets_match(sha256_secret(presented), stored_digest);
}

std::string render_review(const ReviewFacts& facts) {
  const auto& clock = facts.source_clock;
  std::string text = "Theater media handoff\n\n";
  text += "Request: " + facts.request_id.to_string() + "\n";
  text += "App token: " + facts.app_token_id.to_string() + "\n";
  text += "Destination: \"" + facts.destination_label + "\" [" +
          facts.destination_device_id.to_string() + "]\n";
  text += "File: " + std::to_string(facts.size_bytes) + " bytes, " + facts.mime + ", " +
          facts.file_sha256 + "\n";
  text += "Captured source: " + std::string(state_word(clock.state)) + " at " +
          std::to_string(clock.time_ms) + " ms, " + std::to_string(clock.width) + "x" +
          std::to_string(clock.height) + ", generation " + clock.file_generation_id + "\n";
  text += "Gateway: " + facts.gateway_origin + "\n";
  text +=
      "Gateway sees plaintext media. This preview sends the original file over unencrypted local "
      "HTTP.\n"
      "Anyone holding the single-use link can redeem it; the named recipient is not a hardware "
      "binding.\n"
      "Upload expires after 10 minutes. The one-use link expires after 2 minutes. A redeemed "
      "media lease expires after 30 minutes.\n\n"
      "Entire proposed Theater policy:\n";
  text += facts.policy_card;
  return text;
}

std::string link_for(std::string_view gateway_origin, const kelvo_support::Uuid& request_id,
                     std::string_view ticket) {
  return std::string(gateway_origin) + "/v1/theater/handoff/" + request_id.to_string() +
         "#theater-handoff=" + std::string(ticket);
}

std::string media_url_for(std::string_view gateway_origin, const kelvo_support::Uuid& request_id) {
  return std::string(gateway_origin) + "/v1/theater/media/" + request_id.to_string();
}

}  // namespace kelvo_agent::theater_handoff
