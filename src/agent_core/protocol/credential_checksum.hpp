#pragma once

#include <string>
#include <string_view>

namespace kelvo_agent_core::protocol::credential_checksum {

// Product prefixes of the checksummed credential kinds.
inline constexpr std::string_view kDevicePrefix = "kelvo_device_v1_";
inline constexpr std::string_view kSiteKeyPrefix = "kelvo_site_v1_";
inline constexpr std::string_view kApiKeyPrefix = "kelvo_api_v1_";

inline constexpr std::size_t kMaxCredentialLength = 105;

// The 8 lowercase hexadecimal checksum characters of everything before the last full stop.
std::string checksum_of(std::string_view body);

// True when `text` is a well-formed checksummed credential of the kind `prefix` names and its
// checksum is right.
bool validate_checksummed(std::string_view text, std::string_view prefix);

}  // namespace kelvo_agent_core::protocol::credential_checksum
