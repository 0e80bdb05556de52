#pragma once

// The agent executable's signed descriptor, candidate order against the running build, and the
// verdicts of every update check.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/update/update_error.hpp"
#include "tuf/error.hpp"

namespace kelvo_agent_core::update {

// A target's "custom" object as the signed metadata holds it.
using CustomMetadata = boost::json::object;

struct AgentUpdateDescriptor {
  std::string agent_version;
  std::string operating_system;
  std::string architecture;
  std::string source_sha;
  std::uint64_t release_sequence = 0;
};

struct ReleaseIdentity {
  std::string source_sha;
  std::uint64_t release_sequence = 0;
};

struct SignedTargetFacts {
  std::string target_name;
  CustomMetadata custom;
  std::string sha256;
  std::string timestamp_expires;
  std::uint64_t length = 0;
  std::uint64_t root_version = 0;
  std::uint64_t targets_version = 0;
  std::uint64_t snapshot_version = 0;
  std::uint64_t timestamp_version = 0;
};

// A verified target with its parsed descriptor and the metadata versions that signed it.
template <class Descriptor>
struct SignedCandidate {
  std::string target_name;
  Descriptor descriptor;
  std::string sha256;
  std::string timestamp_expires;
  std::uint64_t length = 0;
  std::uint64_t root_version = 0;
  std::uint64_t targets_version = 0;
  std::uint64_t snapshot_version = 0;
  std::uint64_t timestamp_version = 0;
};
using AgentUpdateCandidate = SignedCandidate<AgentUpdateDescriptor>;

// The lane verdicts, which carry no candidate.
struct LaneStale {
  std::string code;  // "metadata-expired", "gateway-paused" or "gateway-unavailable"
};
struct TrustRootExpired {};
struct LaneRegressed {
  std::uint64_t trusted_version = 0;
  std::uint64_t offered_version = 0;
  std::string role;
};
struct ClockSteppedBackward {};
struct Unreachable {
  std::string cause;  // at most 240 characters
};
using LaneVerdict =
    std::variant<LaneStale, TrustRootExpired, LaneRegressed, ClockSteppedBackward, Unreachable>;

enum class CandidateOrder : std::uint8_t {
  Available,
  UpToDate,
  SameSequenceDifferentBuild,
  NotNewer
};

template <class Candidate>
struct Ordered {
  CandidateOrder order = CandidateOrder::Available;
  Candidate candidate;
};
using OrderedCandidate = Ordered<AgentUpdateCandidate>;

// The nine verdicts: an ordered candidate or a lane verdict.
struct AgentUpdateCheck {
  std::variant<OrderedCandidate, LaneVerdict> value;

  std::string_view code() const;
  std::optional<std::string> cause() const;
};

// "available", "up_to_date", "same_sequence_different_build", "not_newer".
std::string_view order_code(CandidateOrder order);
std::string_view lane_verdict_code(const LaneVerdict& verdict);
std::optional<std::string> lane_verdict_cause(const LaneVerdict& verdict);

bool safe_agent_version(std::string_view text);
bool valid_source_sha(std::string_view text);

// A JSON number that is a non-negative integer from 1 to 4,294,967,295.
std::optional<std::uint64_t> release_sequence_of(const CustomMetadata& custom);
// The string at `key`, or none when absent or of another type.
std::optional<std::string> string_at(const CustomMetadata& custom, std::string_view key);

std::expected<AgentUpdateDescriptor, UpdateError> parse_agent_update_descriptor(
    const CustomMetadata& custom);

// Release sequences first, then the exact source commit.
CandidateOrder order_against(std::uint64_t sequence, std::string_view source_sha,
                             const ReleaseIdentity& running);
AgentUpdateCheck compare_candidate(AgentUpdateCandidate candidate, const ReleaseIdentity& running);

// The TUF failures of a metadata load that are facts about the lane; any other comes back.
std::expected<LaneVerdict, kelvo_tuf::Error> classify_load_failure(kelvo_tuf::Error error);

}  // namespace kelvo_agent_core::update
