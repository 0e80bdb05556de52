#pragma once

// The value rules of hand-off records, the digests that stand in for secrets, and the text of
// the card the owner reviews before any byte of media leaves the app.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/uuid.hpp"

namespace kelvo_agent::theater_handoff {

inline constexpr std::uint64_t kMaxSizeBytes = 1ULL << 40;
inline constexpr std::uint64_t kMaxTimeMs = 86'400'000;
inline constexpr std::uint32_t kMaxFrameSide = 16'384;
inline constexpr std::uint64_t kUploadTtlSeconds = 600;
inline constexpr std::uint64_t kTicketTtlSeconds = 120;
inline constexpr std::uint64_t kLeaseTtlSeconds = 1800;

enum class PlaybackState { Opened, Playing, Paused };

// Where the captured source was when the app handed it over.
struct SourceClock {
  PlaybackState state = PlaybackState::Opened;
  std::uint64_t time_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string file_generation_id;

  friend bool operator==(const SourceClock&, const SourceClock&) = default;
};

// A plain video type: parameters after ";" are refused, so no codecs list slips through.
bool valid_video_mime(std::string_view mime);
// 1 to 256 bytes of UTF-8 without control characters.
bool valid_destination_label(std::string_view label);
// "sha256:" and 64 lowercase hex digits.
bool valid_file_digest(std::string_view digest);
bool valid_generation_id(std::string_view id);
// The ranges of the position, the frame and the generation id.
bool valid_source_clock(const SourceClock& clock);

std::string sha256_hex(std::string_view text);
// "sha256:" and the hex digest of the text: how tickets, leases and cards are known.
std::string sha256_secret(std::string_view secret);
// False for anything that is not a 43-character base64url text; constant time otherwise.
bool secret_hash_matches(std::string_view presented, std::string_view stored_digest);

// What the card shows; the policy card is the proposed permission card's own text.
struct ReviewFacts {
  kelvo_support::Uuid request_id;
  kelvo_support::Uuid app_token_id;
  kelvo_support::Uuid destination_device_id;
  std::string destination_label;
  std::uint64_t size_bytes = 0;
  std::string mime;
  std::string file_sha256;
  SourceClock source_clock;
  std::string gateway_origin;
  std::string policy_card;
};

// Lines joined by line feeds, none after the last; stable for the same facts.
std::string render_review(const ReviewFacts& facts);

// "http" or "https", "://", a host and an explicit port only when not the scheme's default:
// exactly the text a URL parser would give back as the origin, at most 128 characters.
bool valid_gateway_origin(std::string_view origin);

std::string link_for(std::string_view gateway_origin, const kelvo_support::Uuid& request_id,
                     std::string_view ticket);
std::string media_url_for(std::string_view gateway_origin, const kelvo_support::Uuid& request_id);

}  // namespace kelvo_agent::theater_handoff
