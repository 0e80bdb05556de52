#pragma once

#include <cstdint>
#include <string_view>

// Facts of this build that the status and diagnostics records carry. The version, sequence and
// source commit are defined in one translation unit, so a second stamp of the same objects
// (the tests' newer build) differs from this one only by that unit.
namespace kelvo_agent::build_info {

extern const std::string_view kAgentVersion;
inline constexpr std::string_view kProduct = "kelvo-agent";
extern const std::uint64_t kReleaseSequence;
inline constexpr std::string_view kReleaseState = "authenticated-integration-construction";

// The source commit this build was made from: 40 lowercase hexadecimal digits.
std::string_view source_sha();

}  // namespace kelvo_agent::build_info
