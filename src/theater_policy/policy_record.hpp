#pragma once

// The stored Theater permission record: how its bytes are judged, how it is written, and the
// read view callers get. A record that would need normalising is refused, never rewritten.

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/uuid.hpp"
#include "theater_policy/policy_input.hpp"

namespace kelvo_theater_policy {

inline constexpr std::string_view kRecordV1 = "kelvo.theater-policy/1";
inline constexpr std::string_view kRecordV2 = "kelvo.theater-policy/2";

struct PolicyRecord {
  std::string schema_version{kRecordV1};
  std::uint64_t revision = 1;
  // Only version-2 records carry one; the store never makes one up.
  std::optional<kelvo_support::Uuid> recovery_incarnation_id;
  PolicyInput policy;
};

// Revision 0 and "missing" when there is no record.
struct PolicyVersion {
  std::uint64_t revision = 0;
  std::string file_sha256 = "missing";

  friend bool operator==(const PolicyVersion&, const PolicyVersion&) = default;
};

struct CapabilityAvailability {
  bool available = false;
  std::string code;

  friend bool operator==(const CapabilityAvailability&, const CapabilityAvailability&) = default;
};

struct EffectivePolicy {
  CapabilityAvailability media, microphone, rooms, budget, generators, live;

  // Saved choices enable nothing yet: every capability is off, each with its code.
  static EffectivePolicy unavailable();

  friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;
};

struct PolicyView {
  PolicyVersion version;
  PolicyInput policy;
  EffectivePolicy effective;
  bool configured = false;
};

struct ConfiguredRecord {
  PolicyView view;
  std::optional<kelvo_support::Uuid> recovery_incarnation_id;
};

// 64 lowercase hex digits, no prefix: names record files and cards.
std::string sha256_hex(std::string_view bytes);

// Keys in table order.
boost::json::value policy_value(const PolicyInput& policy);
// Compact, for the size check of normalisation and for cards.
std::string compact_policy(const PolicyInput& policy);

// Normalisation with the 64 KiB bound on the written policy.
PolicyResult<PolicyInput> normalize_for_record(PolicyInput input);

PolicyResult<ConfiguredRecord> decode_configured(std::string_view bytes);
PolicyResult<ConfiguredRecord> read_configured(const std::filesystem::path& path);
// Two-space indented, one line feed at the end.
PolicyResult<std::string> serialize_record(const PolicyRecord& record);

PolicyView view_from_record(const PolicyRecord& record, std::string file_sha256);
PolicyView missing_view();

}  // namespace kelvo_theater_policy
