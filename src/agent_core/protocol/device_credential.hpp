#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/secret.hpp"

namespace kelvo_agent_core::protocol {

// The node's bearer credential as the hub issued it. It is a secret: it never prints, and its
// buffer is wiped when it goes.
class DeviceCredential {
 public:
  // Accepts the checksummed form and the older form without checksum; the text is kept
  // unchanged. On failure the text is wiped and nothing of it is reported.
  static std::expected<DeviceCredential, ProtocolError> parse(std::string text);

  // The credential text, for the bearer header and the identity record.
  std::string_view expose() const { return text_.view(); }
  DeviceCredential clone() const { return DeviceCredential(text_.clone()); }

 private:
  explicit DeviceCredential(kelvo_support::SecretText text) : text_(std::move(text)) {}
  kelvo_support::SecretText text_;
};

}  // namespace kelvo_agent_core::protocol
