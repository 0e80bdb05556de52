#pragma once

// The owner's Theater choices and the normalisation every set of choices passes before it is
// shown on a card or saved: limits, trimmed labels and one order for each list.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "theater_policy/private_files.hpp"

namespace kelvo_theater_policy {

inline constexpr std::size_t kMaxListEntries = 32;
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Declaration order is the sort order.
enum class DestinationKind { Device, Room, Gateway };
enum class MediaRoute { DirectSealed, RelaySealed, GatewayPlaintextSegments };
enum class EngineKind { Ollama, LmStudio };

struct MediaDestinationGrant {
  DestinationKind kind = DestinationKind::Device;
  std::string id;
  std::string label;
  MediaRoute route = MediaRoute::DirectSealed;

  friend bool operator==(const MediaDestinationGrant&, const MediaDestinationGrant&) = default;
};

struct FriendPool {
  std::string pool_id;
  std::string label;

  friend bool operator==(const FriendPool&, const FriendPool&) = default;
};

struct AudienceNobody {
  friend bool operator==(const AudienceNobody&, const AudienceNobody&) = default;
};
struct AudienceOwnerDevices {
  friend bool operator==(const AudienceOwnerDevices&, const AudienceOwnerDevices&) = default;
};
struct AudienceFriendPools {
  std::vector<FriendPool> pools;
  friend bool operator==(const AudienceFriendPools&, const AudienceFriendPools&) = default;
};
using RoomAudience = std::variant<AudienceNobody, AudienceOwnerDevices, AudienceFriendPools>;

struct NativeGenerator {
  std::string tool_sha256;
  friend bool operator==(const NativeGenerator&, const NativeGenerator&) = default;
};
struct EngineGenerator {
  EngineKind engine = EngineKind::Ollama;
  std::string model_key;
  friend bool operator==(const EngineGenerator&, const EngineGenerator&) = default;
};
using GeneratorGrant = std::variant<NativeGenerator, EngineGenerator>;

struct PolicyInput {
  std::vector<MediaDestinationGrant> media_destination_grants;
  bool microphone_allowed = false;
  RoomAudience room_audience = AudienceNobody{};
  std::uint64_t daily_generation_micro_credits = 0;
  std::vector<GeneratorGrant> generator_allowlist;

  friend bool operator==(const PolicyInput&, const PolicyInput&) = default;
};

// Trims white space at both ends in place, then asks for 1 to 256 bytes without controls.
PolicyResult<void> normalize_label(std::string& label, std::string_view what);

// "native:<digest>" or "engine:<Ollama|LmStudio>:<model>": engines sort before native tools.
std::string generator_key(const GeneratorGrant& grant);
bool generator_order(const GeneratorGrant& a, const GeneratorGrant& b);

// Limits, trimmed labels, sorted lists without duplicates. The size of the written policy is
// checked by the record writer, which owns the JSON form.
PolicyResult<PolicyInput> normalize_policy(PolicyInput input);

}  // namespace kelvo_theater_policy
