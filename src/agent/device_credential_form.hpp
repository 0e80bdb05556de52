#pragma once

#include <string_view>

namespace kelvo_agent::device_credential_form {

// The product prefix that starts every device credential.
inline constexpr std::string_view kDevicePrefix = "kelvo_device_v1_";

// Whether the text is a device credential in the credential text form (checksummed, or the
// older form without a checksum). Identity checks only need the verdict, never the value.
bool is_device_credential(std::string_view text);

}  // namespace kelvo_agent::device_credential_form
