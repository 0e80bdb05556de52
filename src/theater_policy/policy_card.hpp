#pragma once

// The plain-text permission card the owner approves by its digest, and the preview that pairs
// it with the record version the caller saw.

#include <string>

#include "theater_policy/policy_record.hpp"

namespace kelvo_theater_policy {

inline constexpr std::string_view kCardTag = "kelvo.theater-policy-card/1";

struct PolicyCard {
  std::string schema_version{kCardTag};
  std::string rendered;
  // sha256_hex of the rendered text.
  std::string sha256;

  friend bool operator==(const PolicyCard&, const PolicyCard&) = default;
};

struct PolicyPreview {
  PolicyVersion version;
  PolicyInput configured;
  EffectivePolicy effective;
  PolicyCard card;
};

// Only for normalised choices; equal choices give the same text and digest.
PolicyCard render_card(const PolicyInput& policy);

// The store's preview once it has read the current version: stale unless the caller saw exactly
// that version; writes nothing.
PolicyResult<PolicyPreview> preview_against(const PolicyVersion& current, const PolicyVersion& seen,
                                            PolicyInput proposed);

}  // namespace kelvo_theater_policy
