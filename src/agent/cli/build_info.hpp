#pragma once

#include <cstdint>
#include <string_view>

// Facts of this build that the status and diagnostics records carry.
namespace kelvo_agent::build_info {

inline constexpr std::string_view kAgentVersion = "0.1.49";
inline constexpr std::string_view kProduct = "kelvo-agent";
inline constexpr std::uint64_t kReleaseSequence = 47;
inline constexpr std::string_view kReleaseState = "authenticated-integration-construction";

// The source commit this build was made from: 40 lowercase hexadecimal digits.
std::string_view source_sha();

}  // namespace kelvo_agent::build_info
