#pragma once

// The device credential the tests' nodes hold.

#include <string>

#include "agent_core/protocol/credential_checksum.hpp"

namespace kelvo_test {

// A device credential whose checksum holds.
inline std::string device_credential_text() {
  namespace checksum = kelvo_agent_core::protocol::credential_checksum;
  const std::string body =
      std::string(checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + checksum::checksum_of(body);
}

}  // namespace kelvo_test
