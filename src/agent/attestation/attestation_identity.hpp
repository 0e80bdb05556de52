#pragma once

// Which code this process runs, as attestation statements and enrolment report it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_agent::attestation_identity {

inline constexpr std::string_view kTufOnly = "tuf-only";
inline constexpr std::string_view kUnidentified = "unidentified";

struct MeasuredCodeIdentity {
  std::string kind;
  std::optional<std::string> team_identifier;
  std::optional<std::string> identifier;
  std::string source_sha;

  friend bool operator==(const MeasuredCodeIdentity&, const MeasuredCodeIdentity&) = default;
};

// Either measured, or unmeasured with the reason; callers decide what unmeasured means.
struct RunningCodeIdentity {
  std::optional<MeasuredCodeIdentity> measured;
  std::string unmeasured_reason;
};

// `recorded_revision` is the build's source commit; `executable_link` names the running
// executable (the process's own link in production).
RunningCodeIdentity sense_running_code_identity(std::string_view recorded_revision,
                                                const std::filesystem::path& executable_link);
RunningCodeIdentity sense_running_code_identity();

}  // namespace kelvo_agent::attestation_identity
