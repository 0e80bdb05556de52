#pragma once

// The diagnostics origin as the owner configures it: a bare HTTPS origin, or plain HTTP on
// 127.0.0.1 when the owner allows it.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_agent_core::diagnostics {

struct ValidatedOrigin {
  std::string url;        // the origin with path "/"
  std::string transport;  // "https" or "loopback-plaintext"
};

// None for anything else: user information, a query or fragment, a path other than "/", another
// scheme, or plain HTTP to any other host (localhost and ::1 included).
std::optional<ValidatedOrigin> validate_origin(std::string_view text, bool allow_insecure_loopback);

}  // namespace kelvo_agent_core::diagnostics
